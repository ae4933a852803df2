#include "cli_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "hostkit/codecs/compressors.h"
#include "hostkit/files/file_descriptor.h"
#include "hostkit/movie_access/movie_access.h"
#include "output_file.h"
#include "progress.h"

namespace zorb::cli {

namespace {

// An input read from standard input, a FIFO or a character device: its
// bytes, copied into a file that has no name (so nothing is left behind on
// any exit), read through /proc/self/fd, and the name the user gave it.
struct SpooledInput {
  hostkit::FileDescriptor fd;
  std::string path;
  std::string name;
};

std::deque<SpooledInput>& Spooled() {
  static std::deque<SpooledInput> spooled;
  return spooled;
}

// `text` with every spooled input's path given as the user named it.
std::string UserInputNames(std::string text) {
  for (const SpooledInput& s : Spooled()) {
    for (size_t at = text.find(s.path); at != std::string::npos; at = text.find(s.path, at + s.name.size())) {
      text.replace(at, s.path.size(), s.name);
    }
  }
  return text;
}

// Where copies of inputs are made: TMPDIR, else /tmp.
std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// A file of the temporary folder that no name reaches.
int AnonymousFile(std::string* error) {
  const std::string dir = TemporaryFolder();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = dir + "/.zorb-input-XXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = dir + ": cannot hold a copy of the input: " + std::strerror(errno);
    return -1;
  }
  ::unlink(pattern.c_str());
  return fd;
}

// Copies all of `from` into a fresh anonymous file; the path to read it by.
std::string Spool(const std::string& command, int from, const std::string& name) {
  std::string error;
  hostkit::FileDescriptor to(AnonymousFile(&error));
  if (!to.valid()) Fail(command, error);
  std::vector<char> block(1 << 20);
  for (;;) {
    const ssize_t got = ::read(from, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail(command, name + ": cannot be read: " + std::strerror(errno));
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to.get(), block.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        Fail(command,
             name + ": cannot be copied to the temporary folder " + TemporaryFolder() + ": " + std::strerror(errno));
      }
      done += put;
    }
  }
  const std::string path = "/proc/self/fd/" + std::to_string(to.get());
  SpooledInput& kept = Spooled().emplace_back();
  kept.fd.Reset(to.Release());
  kept.path = path;
  kept.name = name;
  return path;
}

}  // namespace

void Fail(const std::string& command, const std::string& message, int code) {
  Progress::Finish(false);  // the message on a line of its own
  std::string line = UserInputNames(message);
  // An output made first in the temporary folder: a full disk is that folder's.
  const std::string& staging = OutputStagingFolder();
  if (!staging.empty() && (line.find(std::strerror(ENOSPC)) != std::string::npos ||
                           line.find(std::strerror(EDQUOT)) != std::string::npos)) {
    line += " (in the temporary folder " + staging + ", where the output is made first; TMPDIR names another)";
  }
  std::fprintf(stderr, "zorb %s: %s\n", command.c_str(), line.c_str());
  throw CLI::RuntimeError(code);
}

std::string ReadableInput(const std::string& command, const std::string& path) {
  if (path == "-") {
    if (::isatty(STDIN_FILENO))
      Fail(command, "-: standard input is a terminal; give a file, or pipe one in", kExitUsage);
    return Spool(command, STDIN_FILENO, "standard input");
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode))) {
    // Read as a stream, whatever size it claims.
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) Fail(command, path + ": cannot be read: " + std::strerror(errno));
    const hostkit::FileDescriptor from(fd);
    return Spool(command, from.get(), path);
  }
  RequireRegularFile(command, path);
  return path;
}

FileKind SniffKind(const std::string& path, uint64_t* packageStart) {
  std::ifstream in(path, std::ios::binary);
  char head[14] = {};
  in.read(head, sizeof head);
  const std::string h(head, static_cast<size_t>(in.gcount()));
  const auto at = [&](size_t offset, const char* text) {
    return h.size() >= offset + 4 && h.compare(offset, 4, text) == 0;
  };
  if (at(0, "RIFX") && (at(8, "FGDM") || at(8, "FGDC"))) return FileKind::kContainer;
  if (at(0, "XFIR") && (at(8, "MDGF") || at(8, "CDGF"))) return FileKind::kContainer;
  if ((at(0, "RIFX") && at(8, "PKMV")) || (at(0, "XFIR") && at(8, "VMKP"))) return FileKind::kMovie;
  uint64_t start = 0;
  if (at(0, "RIFF") && at(8, "Plux")) {
    start = 0;
  } else if (h.size() > 1 && h[1] == '\0' && at(2, "RIFF") && at(10, "Plux")) {
    start = 1;  // written after one byte of something else, behind its zero pad byte
  } else {
    return FileKind::kUnknown;
  }
  if (packageStart != nullptr) *packageStart = start;
  return FileKind::kPackage;
}

const char* KindName(FileKind kind) {
  switch (kind) {
    case FileKind::kContainer:
      return "a container";
    case FileKind::kPackage:
      return "a package";
    case FileKind::kMovie:
      return "a movie";
    case FileKind::kUnknown:
      break;
  }
  return "a file of no known kind";
}

void RequireRegularFile(const std::string& command, const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) Fail(command, path + ": cannot be read: " + std::strerror(errno));
  if (S_ISREG(info.st_mode)) {
    hostkit::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) Fail(command, path + ": cannot be read: " + std::strerror(errno));
    return;
  }
  const char* what = S_ISDIR(info.st_mode)    ? "a folder"
                     : S_ISFIFO(info.st_mode) ? "a FIFO"
                     : S_ISCHR(info.st_mode)  ? "a character device"
                     : S_ISBLK(info.st_mode)  ? "a block device"
                     : S_ISSOCK(info.st_mode) ? "a socket"
                                              : "not a regular file";
  Fail(command, path + ": is " + std::string(what) + ", not a file");
}

void RequireKind(const std::string& command, const std::string& path, FileKind expected) {
  const FileKind kind = SniffKind(path);
  if (kind == expected || kind == FileKind::kUnknown) return;
  // The command that takes what the file is.
  const char* use = kind == FileKind::kContainer ? "zorb expand"
                    : kind == FileKind::kPackage ? "zorb unpack"
                                                 : "zorb compress";
  Fail(command, path + " is " + KindName(kind) + ", not " + KindName(expected) + "; use " + use);
}

ChunkTally TallyOf(const hostkit::Movie& movie, int32_t castLib) {
  ChunkTally tally;
  const auto add = [&](int32_t i) {
    if (i < 3 || !movie.InUse(i)) return;
    ++tally.chunks;
    tally.bytes += movie.ChunkAt(i)->size();
  };
  if (castLib != 0) {
    for (const int32_t i : movie.CastLibView(castLib)) add(i);
  } else {
    for (int32_t i = 3; i < movie.chunkCount(); ++i) add(i);
  }
  return tally;
}

std::string TallyText(const ChunkTally& tally) {
  return std::to_string(tally.chunks) + (tally.chunks == 1 ? " chunk of " : " chunks of ") +
         std::to_string(tally.bytes) + (tally.bytes == 1 ? " byte" : " bytes");
}

void PrintWritten(const std::string& output, uint64_t written, const std::string& source, uint64_t sourceBytes) {
  std::fprintf(stderr, "%s: %llu bytes from %s (%.1f%%)\n", output.c_str(), static_cast<unsigned long long>(written),
               source.c_str(),
               sourceBytes != 0 ? 100.0 * static_cast<double>(written) / static_cast<double>(sourceBytes) : 0.0);
}

std::string UserNames(std::string message, const std::string& temp, const std::string& output) {
  if (temp.empty()) return message;
  for (size_t at = message.find(temp); at != std::string::npos; at = message.find(temp, at + output.size())) {
    message.replace(at, temp.size(), output);
  }
  return message;
}

std::string RequireModule(const std::string& command, const std::string& path) {
  // Named as the module, and by where its path came from, so a stale
  // ZORB_MODULE is not taken for a problem of the input.
  const char* env = std::getenv("ZORB_MODULE");
  const std::string module =
      "the compressor module " + path + (env != nullptr && path == env ? " (named by ZORB_MODULE)" : "");
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) Fail(command, module + ": cannot be read: " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) Fail(command, module + ": is " + (S_ISDIR(info.st_mode) ? "a folder" : "not a file"));
  return module;
}

namespace {

hostkit::HostOptions HostOptionsOf(const CommonOptions& common) {
  hostkit::HostOptions options;
  options.threads = common.threads;
  options.compressLevel = common.level;
  options.standardLevel = common.standardLevel;
  return options;
}

}  // namespace

Session::Session(const std::string& command, const CommonOptions& common)
    : command_(command), host_(std::make_unique<hostkit::Host>(HostOptionsOf(common))) {
  const std::string module = RequireModule(command, common.modulePath);
  if (const tav::Result r = host_->LoadModule(ModuleFile(common.modulePath), &module_); r != tav::kOk) {
    const std::string detail = host_->loadError().empty() ? ResultMeaning(r) : host_->loadError();
    Fail(command, module + " cannot be loaded: " + detail);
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
  if (flags & kForce) {
    sub->add_flag("-f,--force", common.force, "overwrite an existing output");
    // gzip's -k: zorb never removes an input, so it asks for what is done anyway.
    static bool keep = true;
    sub->add_flag("-k,--keep", keep, "keep the input (always so; for scripts written for gzip)");
    sub->add_flag_callback(
        "--no-sync", [] { SetOutputSync(false); },
        "do not flush the output to the disk before putting it in place (faster; a crash soon after can leave it "
        "empty)");
  }
  CLI::Option* quiet = nullptr;
  if (flags & kQuiet) quiet = sub->add_flag("-q,--quiet", common.quiet, "print nothing but errors");
  if (flags & kVerbose) {
    CLI::Option* verbose = sub->add_flag("-v,--verbose", common.verbose, "say more about what was done");
    if (quiet != nullptr) verbose->excludes(quiet);
  }
  if (flags & kNoProgress) sub->add_flag("--no-progress", common.noProgress, "show no progress");
  if (flags & kThreads) {
    // More threads than cores make nothing faster, and each costs memory
    // of its own: a count past the cores starts one a core.
    const auto atMostTheCores = [](std::string& value) {
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      char* end = nullptr;
      const unsigned long asked = std::strtoul(value.c_str(), &end, 10);
      if (end != value.c_str() && *end == '\0' && asked > cores && asked <= 1024) value = std::to_string(cores);
      return std::string();
    };
    sub->add_option("-T,--threads", common.threads,
                    "threads (default 0: one a core; 1: only the main one; more than the cores: one a core)")
        ->check(CLI::Range(0u, 1024u))
        ->transform(CLI::Validator(atMostTheCores, ""));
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
    if (output.empty() && input == "-") {
      Fail(command, "-: standard input has no name to name an output after; name one with -o", kExitUsage);
    }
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

// The length of the valid UTF-8 sequence at the start of `s`, or 0: no
// overlong form, no surrogate, nothing past U+10FFFF.
static size_t Utf8SequenceAt(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t n = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

// Text as the JSON document gives it, by the rule tags follow too: valid
// UTF-8 as it is, but a backslash and every byte outside a valid UTF-8
// sequence written \xNN. So any file gives a valid document, and the bytes
// can be told back from it.
std::string JsonText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const size_t n = bytes.front() == '\\' ? 0 : Utf8SequenceAt(bytes);
    if (n == 0) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<uint8_t>(bytes.front()));
      out += escaped;
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace zorb::cli
