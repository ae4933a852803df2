// zorb package FILE [--with FILE2] [--tag HEX] -o OUT: a plug-in file (and a
// second file) into a compressed package.
#include <cstdio>
#include <filesystem>

#include "cli_support.h"
#include "hostkit/files/file_stream.h"
#include "hostkit/files/host_file.h"
#include "output_file.h"
#include "progress.h"

namespace zorb::cli {

namespace {

constexpr uintmax_t kMaxPackageInput = uintmax_t{1} << 31;

struct PackageOptions {
  std::string input;
  std::string second;
  std::string tag;
  std::string output;
};

// Sixteen hexadecimal digits, the tag's eight bytes in order.
bool ParseTag(const std::string& text, uint8_t* tag) {
  if (text.size() != 16 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  for (size_t i = 0; i < 8; ++i) tag[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return true;
}

// The module takes inputs below 2 GiB and refuses a larger one with
// kErrBadParameter; this says so in words, before anything is made.
void CheckSize(const char* command, const std::string& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size >= kMaxPackageInput) {
    Fail(command, path + " is 2 GiB or more; a package holds inputs below 2 GiB");
  }
}

int RunPackage(const PackageOptions& o, const CommonOptions& common) {
  const char* command = "package";
  uint8_t tag[8] = {};
  if (!o.tag.empty() && !ParseTag(o.tag, tag))
    Fail(command, "--tag " + o.tag + ": expected 16 hexadecimal digits", kExitUsage);
  if (!o.tag.empty() && o.second.empty()) Fail(command, "--tag is stored only with a second file (--with)", kExitUsage);
  RequireRegularFile(command, o.input);
  if (!o.second.empty()) RequireRegularFile(command, o.second);
  CheckSize(command, o.input);
  if (!o.second.empty()) CheckSize(command, o.second);
  TempOutput out(command, o.output, common.force, o.input);
  if (!out.ok()) Fail(command, out.error());
  if (!o.second.empty() && SameFile(o.second, o.output)) Fail(command, o.output + ": the output is an input file");

  Session session(command, common);
  hostkit::Host& host = session.host();
  tav::Ref<tav::HostFile> first(hostkit::PathFile::New(host.accounting(), host.faults(), o.input));
  tav::Ref<tav::HostFile> second;
  if (!o.second.empty())
    second = tav::Ref<tav::HostFile>(hostkit::PathFile::New(host.accounting(), host.faults(), o.second));
  tav::Ref<tav::ITavPlenkFileCompress> compress = session.NewCompressor();
  tav::Result result;
  std::string ioError;
  {
    tav::Ref<hostkit::FileStream> file(hostkit::FileStream::New(host.accounting(), host.faults(), out.path()));
    if (!file) Fail(command, WithResult(o.output, tav::kErrOutOfMemory));
    tav::Ref<ProgressStream> stream(ProgressStream::New(file.get()));
    if (!stream) Fail(command, WithResult(o.output, tav::kErrOutOfMemory));
    result = stream->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream);
    if (result != tav::kOk) {
      Fail(command, WithResult(file->lastError().empty() ? o.output + ": cannot be created"
                                                         : UserNames(file->lastError(), out.path(), o.output),
                               result));
    }
    std::error_code ec;
    uint64_t inputs = std::filesystem::file_size(o.input, ec);
    if (!o.second.empty()) inputs += std::filesystem::file_size(o.second, ec);
    Progress::Start(ChooseProgressStyle(common.quiet, common.noProgress), "packaging", ec ? 0 : inputs);
    result = compress->PackagePluxFile(first.get(), stream.get(), Progress::Report, second.get(),
                                       o.tag.empty() ? nullptr : tag);
    if (result == tav::kOk) result = stream->Close();
    Progress::Finish(result == tav::kOk);
    // The system's reason, when a write or the file failed.
    if (result != tav::kOk) ioError = UserNames(file->lastError(), out.path(), o.output);
  }
  // The system's reason, when a write failed, is the cause; the code the
  // module returned after it only says that it stopped.
  if (result != tav::kOk && !ioError.empty()) Fail(command, "packaging " + o.input + " failed: " + ioError);
  if (result != tav::kOk) Fail(command, WithResult("packaging " + o.input + " into " + o.output + " failed", result));
  if (!out.Commit()) Fail(command, out.error());
  if (!common.quiet) std::fprintf(stderr, "%s: written\n", o.output.c_str());
  return 0;
}

}  // namespace

void SetupPackage(CLI::App& app, CommonOptions& common) {
  auto options = std::make_shared<PackageOptions>();
  CLI::App* sub = app.add_subcommand("package", "wrap a plug-in file (and a second file) into a compressed package");
  sub->add_option("FILE", options->input, "the plug-in file")->required();
  sub->add_option("--with", options->second, "a second file to store with it");
  sub->add_option("--tag", options->tag, "8 bytes stored with the second file, as 16 hexadecimal digits");
  sub->add_option("-o,--output", options->output, "the package to write (default: FILE.plux)");
  AddSharedFlags(sub, common, kForce | kQuiet | kNoProgress | kThreads);
  SetExample(sub, "  zorb package plugin.x --with notes.txt --tag 0102030405060708   writes plugin.plux");
  sub->callback([options, &common]() {
    PackageOptions o = *options;
    if (o.output.empty()) o.output = DefaultOutputName(o.input, ".plux");
    if (options->output.empty() && o.output == o.input) {
      Fail("package", o.input + ": its output would have its own name; name one with -o", kExitUsage);
    }
    RunPackage(o, common);
  });
}

}  // namespace zorb::cli
