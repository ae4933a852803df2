#include "cli_support.h"

#include <cstdio>
#include <filesystem>
#include <map>

#include "hostkit/codecs/compressors.h"
#include "hostkit/movie/movie_access.h"
#include "progress.h"

namespace zorb::cli {

void Fail(const std::string& command, const std::string& message, int code) {
  Progress::Finish(false);  // the message on a line of its own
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

const char* Version() { return ZORB_VERSION; }

void AddSharedFlags(CLI::App* sub, CommonOptions& common, unsigned flags) {
  sub->set_version_flag("--version", std::string("zorb ") + Version(), "print zorb's version and leave");
  if (flags & kForce) sub->add_flag("-f,--force", common.force, "overwrite an existing output");
  CLI::Option* quiet = nullptr;
  if (flags & kQuiet) quiet = sub->add_flag("-q,--quiet", common.quiet, "print nothing but errors");
  if (flags & kVerbose) {
    CLI::Option* verbose = sub->add_flag("-v,--verbose", common.verbose, "say more about what was done");
    if (quiet != nullptr) verbose->excludes(quiet);
  }
  if (flags & kNoProgress) sub->add_flag("--no-progress", common.noProgress, "show no progress");
  if (flags & kThreads) {
    sub->add_option("-T,--threads", common.threads,
                    "worker threads (default 0: every core; 1: none beside the main one)")
        ->check(CLI::Range(0u, 1024u));
  }
}

void AddOutputFlags(CLI::App* sub, CommonOptions& common) {
  AddSharedFlags(sub, common, kForce | kQuiet | kNoProgress | kThreads);
}

void SetExample(CLI::App* sub, const std::string& example) { sub->footer("Example:\n" + example); }

std::string DefaultOutputName(const std::string& input, const std::string& extension, const std::string& folder) {
  std::filesystem::path path(input);
  path.replace_extension(extension);
  if (!folder.empty()) path = std::filesystem::path(folder) / path.filename();
  return path.string();
}

std::vector<std::string> OutputNames(const char* command, const std::vector<std::string>& inputs,
                                     const std::string& output, const std::string& folder,
                                     const std::string& extension) {
  if (!output.empty() && !folder.empty()) Fail(command, "-o and --output-dir exclude each other", kExitUsage);
  if (!output.empty() && inputs.size() > 1) {
    Fail(command,
         "-o names one output, but there are " + std::to_string(inputs.size()) +
             " inputs; leave it out (each input's output is named after it) or use --output-dir",
         kExitUsage);
  }
  if (!folder.empty() && !std::filesystem::is_directory(folder)) {
    Fail(command, "--output-dir " + folder + ": is not a folder", kExitUsage);
  }
  std::vector<std::string> outputs;
  for (const std::string& input : inputs) {
    outputs.push_back(output.empty() ? DefaultOutputName(input, extension, folder) : output);
  }
  // Two inputs of one name from different folders would write one output,
  // the second over the first with -f.
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto [at, fresh] = seen.emplace(outputs[i], i);
    if (!fresh && inputs[at->second] != inputs[i]) {
      Fail(command, outputs[i] + ": would be the output of both " + inputs[at->second] + " and " + inputs[i],
           kExitUsage);
    }
  }
  return outputs;
}

void ForEachInput(const char* command, size_t count, const std::function<void(size_t)>& run) {
  if (count == 1) return run(0);  // its own exit code
  size_t failed = 0;
  int code = kExitFailure;
  for (size_t i = 0; i < count; ++i) {
    try {
      run(i);
    } catch (const CLI::RuntimeError& e) {
      if (e.get_exit_code() > 128) throw;  // a signal ends them all
      ++failed;
      if (e.get_exit_code() == kExitUsage) code = kExitUsage;
    }
  }
  if (failed == 0) return;
  if (count > 1) {
    std::fprintf(stderr, "zorb %s: %zu of %zu inputs failed\n", command, failed, count);
  }
  throw CLI::RuntimeError(code);
}

}  // namespace zorb::cli
