// zorb package FILE [--with FILE2] [--tag HEX] -o OUT: a plug-in file (and a
// second file) into a compressed package.
#include <cstdio>
#include <filesystem>
#include <new>

#include "cli_support.h"
#include "hostkit/files/file_stream.h"
#include "hostkit/files/host_file.h"
#include "output_file.h"
#include "progress.h"

namespace zorb::cli {

namespace {

// 2^31, that is 2147483648 bytes, and the first size refused: a file of 2147483647 bytes still
// passes CheckSize.
constexpr uintmax_t kMaxPackageInput = uintmax_t{1} << 31;

struct PackageOptions {
  std::string input;
  std::string second;
  std::string tag;
  std::string output;
};

// An input handed to the module: the streams it opens on the file report
// how far their reads reach, so the display follows the bytes read of all
// inputs, `before` of them ahead of this one. The module reports no
// progress of its own while it packages, and the output says little: the
// compressor reads well ahead of what it writes.
class ProgressFile final : public hostkit::Object<tav::HostFile> {
 public:
  // Allocation of the inner file can fail without a sign here, so ok() has to be asked before any
  // other method: they all go through file_ unchecked.
  ProgressFile(hostkit::Host& host, const std::string& path, uint64_t before)
      : Object(host.accounting()),
        file_(hostkit::PathFile::New(host.accounting(), host.faults(), path)),
        before_(before) {}

  bool ok() const { return static_cast<bool>(file_); }
  int32_t Exists() override { return file_->Exists(); }
  int32_t IsFolder() override { return file_->IsFolder(); }
  tav::Result Truncate(int32_t size) override { return file_->Truncate(size); }
  tav::Result Create() override { return file_->Create(); }
  tav::Result Delete() override { return file_->Delete(); }
  tav::Result GetStream(int32_t flags, tav::ITavStream** stream) override;

 private:
  // Private, so the object can't live on the stack or be deleted from outside; it goes when its
  // last reference is released.
  ~ProgressFile() override = default;

  tav::Ref<tav::HostFile> file_;
  const uint64_t before_;
};

class ProgressInput final : public hostkit::Object<tav::ITavStream> {
 public:
  ProgressInput(hostkit::Accounting& accounting, tav::ITavStream* stream, uint64_t before)
      : Object(accounting), stream_(stream), before_(before) {}

  tav::Result Open(int32_t mode, uint32_t option) override { return stream_->Open(mode, option); }
  tav::Result Close() override { return stream_->Close(); }
  // The inner result is handed back unchanged; the position is asked for separately, so a short or
  // failed read still counts as far as it got. Only a position beyond the furthest one so far is
  // reported: with 1000 bytes ahead of this file, reading up to 300 reports 1300, and going back
  // to read bytes 0 to 200 again reports nothing. Peek and SetPosition alone don't move the
  // display.
  tav::Result Read(void* buffer, uint32_t count, uint32_t* got) override {
    const tav::Result r = stream_->Read(buffer, count, got);
    uint32_t position = 0;
    if (stream_->GetPosition(&position) == tav::kOk && position > reach_) {
      reach_ = position;
      Progress::Done(before_ + reach_);
    }
    return r;
  }
  tav::Result Peek(void* buffer, uint32_t count, uint32_t* got) override { return stream_->Peek(buffer, count, got); }
  tav::Result Write(const void* buffer, uint32_t count, uint32_t* written) override {
    return stream_->Write(buffer, count, written);
  }
  tav::Result GetPosition(uint32_t* position) override { return stream_->GetPosition(position); }
  tav::Result SetPosition(uint32_t position) override { return stream_->SetPosition(position); }
  tav::Result GetSize(uint32_t* size) override { return stream_->GetSize(size); }
  tav::Result Flush() override { return stream_->Flush(); }
  tav::Result GetModes(int32_t* mode, uint32_t* option) override { return stream_->GetModes(mode, option); }

 private:
  ~ProgressInput() override = default;

  tav::Ref<tav::ITavStream> stream_;  // the caller's reference, taken over
  const uint64_t before_;
  // The furthest position a read has reached in this stream. A second stream on the same file
  // starts again at 0, which the display bears because what it shows never goes back.
  uint32_t reach_ = 0;
};

// Wraps the inner file's stream in a ProgressInput. The caller gets a reference it must release,
// or null with an error code.
tav::Result ProgressFile::GetStream(int32_t flags, tav::ITavStream** stream) {
  if (stream == nullptr) return tav::kErrBadParameter;
  *stream = nullptr;
  tav::ITavStream* inner = nullptr;
  if (const tav::Result r = file_->GetStream(flags, &inner); r != tav::kOk) return r;
  auto* counted = new (std::nothrow) ProgressInput(accounting(), inner, before_);
  if (counted == nullptr) {
    // No wrapper exists to take over the inner stream's reference, so it is given back here;
    // otherwise the stream would leak.
    inner->Release();
    return tav::kErrOutOfMemory;
  }
  *stream = counted;
  return tav::kOk;
}

// Sixteen hexadecimal digits, the tag's eight bytes in order.
bool ParseTag(const std::string& text, uint8_t* tag) {
  // Checked before converting because std::stoul throws on a pair such as "zz" and would accept
  // "+1". After this, each pair is a value from 0 to 255.
  if (text.size() != 16 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  // For "0102030405060708", i = 1 takes the two digits at offset 2, "02", and stores 2 in tag[1].
  for (size_t i = 0; i < 8; ++i) tag[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return true;
}

// The module takes inputs below 2 GiB and refuses a larger one with
// kErrBadParameter; this says so in words, before anything is made.
void CheckSize(const char* command, const std::string& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  // A size that cannot be read is not reported here; the error code overload keeps file_size from
  // throwing.
  if (!ec && size >= kMaxPackageInput) {
    Fail(command, path + " is 2 GiB or more; a package holds inputs below 2 GiB");
  }
}

// Arguments and inputs are checked first, so a refusal there leaves no temporary file behind. The
// package is then written to out.path(), and the output's own name is touched only by Commit,
// after the stream is closed. The steps after each Fail rely on it not returning.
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
  // TempOutput was told of the first input only, so the second is compared here. It matters with
  // overwriting on, where an existing output is accepted, and it comes before Commit could replace
  // that input.
  if (!o.second.empty() && SameFile(o.second, o.output)) Fail(command, o.output + ": the output is an input file");

  std::error_code ec;
  const uint64_t firstSize = std::filesystem::file_size(o.input, ec);
  // Both inputs make up the display's total, and the second one's reads count from firstSize: with
  // files of 1000 and 500 bytes the total is 1500, and reading 200 bytes of the second reports
  // 1200.
  const uint64_t inputs = firstSize + (o.second.empty() ? 0 : std::filesystem::file_size(o.second, ec));

  // Declared before the files and the compressor made with its host, so these are released before
  // the session ends.
  Session session(command, common);
  hostkit::Host& host = session.host();
  tav::Ref<ProgressFile> first(new (std::nothrow) ProgressFile(host, o.input, 0));
  tav::Ref<ProgressFile> second;
  if (!o.second.empty()) second = tav::Ref<ProgressFile>(new (std::nothrow) ProgressFile(host, o.second, firstSize));
  // Either the wrapper or the file inside it may have failed to allocate; second stays null when
  // there is no second file, which is no error.
  if (!first || !first->ok() || (!o.second.empty() && (!second || !second->ok()))) {
    Fail(command, WithResult(o.input, tav::kErrOutOfMemory));
  }
  tav::Ref<tav::ITavPlenkFileCompress> compress = session.NewCompressor();
  tav::Result result;
  uint32_t written = 0;
  std::string ioError;
  {
    // The block ends the stream's life before Commit puts the file in place. What is needed
    // afterwards, the size and the error text, is copied out to the variables above.
    tav::Ref<hostkit::FileStream> file(hostkit::FileStream::New(host.accounting(), host.faults(), out.path()));
    if (!file) Fail(command, WithResult(o.output, tav::kErrOutOfMemory));
    result = file->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream);
    if (result != tav::kOk) {
      Fail(command, WithResult(file->lastError().empty() ? o.output + ": cannot be created"
                                                         : UserNames(file->lastError(), out.path(), o.output),
                               result));
    }
    // With a total of 0, Progress::Done returns without drawing, so it never divides by zero.
    Progress::Start(ChooseProgressStyle(common.quiet, common.noProgress), "packaging", ec ? 0 : inputs);
    result = compress->PackagePluxFile(first.get(), file.get(), Progress::Report, second.get(),
                                       o.tag.empty() ? nullptr : tag);
    if (result == tav::kOk) result = file->GetSize(&written);
    // The size is read while the stream is still open. A failing Close counts as a failed run, so
    // an output that did not close properly is not committed.
    if (result == tav::kOk) result = file->Close();
    // Runs on failure too: it ends a bar already drawn with a newline, so the message that follows
    // starts on its own line.
    Progress::Finish(result == tav::kOk);
    // The system's reason, when a write or the file failed.
    if (result != tav::kOk) ioError = UserNames(file->lastError(), out.path(), o.output);
  }
  // The system's reason, when a write failed, is the cause; the code the
  // module returned after it only says that it stopped.
  if (result != tav::kOk && !ioError.empty()) Fail(command, "packaging " + o.input + " failed: " + ioError);
  if (result != tav::kOk) Fail(command, WithResult("packaging " + o.input + " into " + o.output + " failed", result));
  if (!out.Commit()) Fail(command, out.error());
  if (!common.quiet) {
    const size_t files = o.second.empty() ? 1 : 2;
    PrintWritten(o.output, written,
                 std::to_string(files) + (files == 1 ? " file of " : " files of ") + std::to_string(inputs) +
                     (inputs == 1 ? " byte" : " bytes"),
                 inputs);
  }
  return 0;
}

}  // namespace

void SetupPackage(CLI::App& app, CommonOptions& common) {
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned; the callback's copy of the pointer keeps them alive until then.
  auto options = std::make_shared<PackageOptions>();
  CLI::App* sub = app.add_subcommand("package", "wrap a plug-in file (and a second file) into a compressed package");
  sub->add_option("FILE", options->input, "the plug-in file")->required();
  sub->add_option("--with", options->second, "a second file to store with it");
  sub->add_option("--tag", options->tag, "8 bytes stored with the second file, as 16 hexadecimal digits");
  sub->add_option("-o,--output", options->output, "the package to write (default: FILE.plux)");
  // The last value wins, so "--level 3 --level 9" packages at 9 instead of being refused as a
  // repeated option.
  sub->add_option("--level", common.standardLevel,
                  "the compression level: 1 fastest to 12 smallest; -1 to -12 say the same")
      ->check(CLI::Range(1, 12))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->default_val(hostkit::HostOptions{}.standardLevel);
  // Read as --level 1 and --level 12 before parsing (main.cpp); here for
  // the help.
  static bool fastOrBest = false;
  // Static because CLI11 writes to it by reference during parsing, when a local would be gone.
  sub->add_flag("--fast", fastOrBest, "level 1, the fastest");
  sub->add_flag("--best", fastOrBest, "level 12, the smallest");
  AddSharedFlags(sub, common, kForce | kQuiet | kNoProgress | kThreads);
  SetExample(sub, "  zorb package plugin.x --with notes.txt --tag 0102030405060708   writes plugin.plux");
  sub->callback([options, &common]() {
    // A copy, so that filling in the default name leaves options->output empty and the next check
    // can still tell whether the user gave one.
    PackageOptions o = *options;
    if (o.output.empty()) o.output = DefaultOutputName(o.input, ".plux");
    // Only for a default name equal to the input's. An output named with -o that is the input file
    // is refused by TempOutput, which compares device and inode.
    if (options->output.empty() && o.output == o.input) {
      Fail("package", o.input + ": its output would have its own name; name one with -o", kExitUsage);
    }
    RunPackage(o, common);
  });
}

}  // namespace zorb::cli
