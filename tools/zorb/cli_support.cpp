#include "cli_support.h"

#include <cstdio>

#include "hostkit/codecs/compressors.h"
#include "hostkit/movie/movie_access.h"

namespace zorb::cli {

void Fail(const std::string& command, const std::string& message, int code) {
  std::fprintf(stderr, "zorb %s: %s\n", command.c_str(), message.c_str());
  throw CLI::RuntimeError(code);
}

std::string WithResult(const std::string& what, tav::Result result) { return what + ": " + tav::ResultName(result); }

namespace {

hostkit::HostOptions HostOptionsOf(const CommonOptions& common) {
  hostkit::HostOptions options;
  options.threads = common.threads;
  options.compressLevel = common.level;
  return options;
}

}  // namespace

Session::Session(const std::string& command, const CommonOptions& common)
    : command_(command), host_(std::make_unique<hostkit::Host>(HostOptionsOf(common))) {
  if (const tav::Result r = host_->LoadModule(common.modulePath, &module_); r != tav::kOk) {
    const std::string detail = host_->loadError().empty() ? tav::ResultName(r) : host_->loadError();
    Fail(command, "cannot load the compressor module " + common.modulePath + ": " + detail);
  }
  if (const tav::Result r = hostkit::InstallCompressors(*host_); r != tav::kOk) {
    Fail(command, WithResult("cannot install the compressor plug-ins", r));
  }
  // Every run needs the movie access service, a package run too.
  hostkit::InstallMovieAccess(*host_);
}

Session::~Session() {
  module_.reset();
  host_.reset();
}

tav::Ref<tav::ITavPlenkFileCompress> Session::NewCompressor() {
  tav::Ref<tav::ITavPlenkFileCompress> compress;
  if (const tav::Result r = host_->CreateProvider(compress.put()); r != tav::kOk) {
    Fail(command_, WithResult("the module offers no file-compress class", r));
  }
  return compress;
}

void AddOutputFlags(CLI::App* sub, CommonOptions& common) {
  sub->add_flag("-f,--force", common.force, "overwrite an existing output");
  sub->add_flag("-q,--quiet", common.quiet, "print nothing but errors");
  sub->add_flag("--no-progress", common.noProgress, "show no progress");
  sub->add_option("-T,--threads", common.threads, "worker threads (default 0: every core; 1: none beside the main one)")
      ->check(CLI::Range(0u, 1024u));
}

}  // namespace zorb::cli
