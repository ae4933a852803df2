#include "output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "hostkit/files/file_descriptor.h"

namespace zorb::cli {

namespace {

namespace fs = std::filesystem;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kNameMax = 255;
constexpr size_t kPidDigits = 10;  // room kept for the longest pid, so NAME does not depend on it

// What the signal handler works with: plain arrays, written before `armed`
// is set, so the handler reads nothing half made. The temporary files (and
// last the folder holding them) of the one output being written.
constexpr int kMaxTemps = 3;
char tempPaths[kMaxTemps][PATH_MAX + kNameMax + 2];
char cancelLine[4 * PATH_MAX];
volatile sig_atomic_t armed = 0;  // how many of tempPaths
volatile sig_atomic_t caught = 0;
std::atomic<int>* cancelFlag = nullptr;
struct sigaction previous[3];
bool handled[3] = {};  // false where the caller ignores the signal
int installed = 0;     // live TempOutputs and TempFolders
bool syncOutputs = true;
std::string stagingFolder;  // of the live TempOutput, when not the output's own

void CopyInto(char* dest, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(dest, text.data(), n);
  dest[n] = '\0';
}

void CleanUpAndExit(int signal) {
  if (armed > 0) {
    for (int i = 0; i < armed; ++i) {
      if (::unlink(tempPaths[i]) != 0) ::rmdir(tempPaths[i]);
    }
    [[maybe_unused]] const ssize_t put = ::write(STDERR_FILENO, cancelLine, std::strlen(cancelLine));
  }
  ::_exit(SignalExitCode(signal));
}

void OnSignal(int signal) {
  if (cancelFlag != nullptr && caught == 0) {
    caught = signal;
    cancelFlag->store(1);
    return;
  }
  CleanUpAndExit(signal);
}

// Blocks the signals while alive, so a rename and its bookkeeping happen
// together. The calling thread's mask only, which is enough: every other
// thread starts with them blocked (thread_start.h), so none can take one.
class BlockSignals {
 public:
  BlockSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// Installs the handler for the first live writer, restores the earlier one
// after the last. A signal the caller set to be ignored (nohup, a shell's
// trap '' HUP) stays ignored: the run is meant to outlive it.
void Install() {
  if (installed++ != 0) return;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  for (size_t i = 0; i < 3; ++i) {
    ::sigaction(kSignals[i], nullptr, &previous[i]);
    handled[i] = previous[i].sa_handler != SIG_IGN;
    if (handled[i]) ::sigaction(kSignals[i], &action, nullptr);
  }
}
void Uninstall() {
  if (--installed == 0) {
    for (size_t i = 0; i < 3; ++i) {
      if (handled[i]) ::sigaction(kSignals[i], &previous[i], nullptr);
    }
  }
}

mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// What a link names, for a message about it.
std::string LinkTarget(const std::string& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string("?") : target.string();
}

// Ends the process as SIGPIPE would have, once the temporary file is gone:
// the reader of the output went away, which for a pipeline is no failure to
// report.
[[noreturn]] void EndAsBrokenPipe(const std::string& temp) {
  ::unlink(temp.c_str());
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGPIPE);
  ::_exit(SignalExitCode(SIGPIPE));
}

// With the signals blocked: what a signal removes from now on, and the line
// it prints.
void Arm(const std::vector<std::string>& temps, const std::string& line) {
  armed = 0;
  for (size_t i = 0; i < temps.size() && i < kMaxTemps; ++i) CopyInto(tempPaths[i], sizeof tempPaths[i], temps[i]);
  CopyInto(cancelLine, sizeof cancelLine, line);
  armed = static_cast<sig_atomic_t>(std::min<size_t>(temps.size(), kMaxTemps));
}

// Hidden temporary files of `filename` in `folder` whose process is gone.
std::vector<fs::path> StaleTemps(const fs::path& folder, const std::string& filename) {
  const std::string name = TempName(filename, 0);
  const std::string prefix = name.substr(0, name.size() - std::strlen("0.tmp"));
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.size() <= prefix.size() + 4 || entry.compare(0, prefix.size(), prefix) != 0) continue;
    if (entry.compare(entry.size() - 4, 4, ".tmp") != 0) continue;
    const std::string digits = entry.substr(prefix.size(), entry.size() - prefix.size() - 4);
    if (digits.size() > kPidDigits || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(digits);
    // Only a run that is gone: another one may be writing the same output.
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    stale.push_back(it->path());
  }
  return stale;
}

void ReportStale(const char* command, const std::string& output, const std::vector<fs::path>& stale, bool remove) {
  if (stale.empty()) return;
  std::string list;
  for (const fs::path& p : stale) {
    std::error_code ec;
    if (remove) fs::remove_all(p, ec);
    list += (list.empty() ? "" : ", ") + p.string();
  }
  const char* files = stale.size() == 1 ? "temporary file" : "temporary files";
  if (remove) {
    std::fprintf(stderr, "zorb %s: %s: removed %s left by a run that was killed: %s\n", command, output.c_str(), files,
                 list.c_str());
  } else {
    std::fprintf(stderr, "zorb %s: %s: %s left by a run that was killed (-f removes them): %s\n", command,
                 output.c_str(), files, list.c_str());
  }
}

// A test's way to send the process a signal at a fixed point of Commit, so
// what the signal does there is checked without a race: with
// ZORB_TEST_SIGNAL_IN_COMMIT set to "N:before", signal N is sent just before
// the rename's signals are blocked; with "N:rename", while they are, so it
// waits for the rename and its bookkeeping. It goes to the process, not to
// this thread, so a thread that did not block it would take it at once:
// then a line says so. Unset, as in every real run, it does nothing.
void SignalForTest(const char* point) {
  const char* plan = std::getenv("ZORB_TEST_SIGNAL_IN_COMMIT");
  if (plan == nullptr) return;
  char* end = nullptr;
  const long signal = std::strtol(plan, &end, 10);
  if (end == plan || *end != ':' || std::strcmp(end + 1, point) != 0) return;
  ::kill(::getpid(), static_cast<int>(signal));
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  if (std::strcmp(point, "rename") == 0 && sigismember(&pending, static_cast<int>(signal)) != 1) {
    std::fputs("zorb: the signal reached a thread other than the one renaming\n", stderr);
  }
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string TempName(const std::string& filename, long pid) {
  constexpr size_t kFixed = std::char_traits<char>::length("..zorb-.tmp") + kPidDigits;
  size_t keep = std::min(filename.size(), kNameMax - kFixed);
  // Not through a UTF-8 sequence: back up over continuation bytes.
  if (keep < filename.size()) {
    while (keep > 0 && (static_cast<unsigned char>(filename[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string name(".");
  name.append(filename, 0, keep).append(".zorb-").append(std::to_string(pid)).append(".tmp");
  return name;
}

TempOutput::TempOutput(const char* command, const std::string& output, bool overwrite, const std::string& input)
    : command_(command), output_(output), umask_(CurrentUmask()) {
  std::error_code ec;
  fs::path folder;
  std::string filename;
  if (output == "-") {
    if (::isatty(STDOUT_FILENO)) {
      error_ = "-: standard output is a terminal; give -o a file or redirect it";
      return;
    }
    kind_ = Kind::kStdout;
    folder = fs::temp_directory_path(ec);
    filename = "stdout";
  } else {
    if (!input.empty() && SameFile(input, output)) {
      error_ = output + ": the output is the input file";
      return;
    }
    struct stat link {};
    const bool isLink = ::lstat(output.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    struct stat info {};
    const bool exists = ::stat(output.c_str(), &info) == 0;
    if (isLink && !exists) {
      error_ = output + ": is a symbolic link to " + LinkTarget(output) + ", which does not exist; it is not replaced";
      return;
    }
    const fs::path path(output);
    filename = path.filename().string();
    if (exists && S_ISDIR(info.st_mode)) {
      error_ = output + ": is a folder";
      return;
    }
    if (exists && (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISBLK(info.st_mode))) {
      // Nothing is replaced, so a character device or a FIFO needs no -f; a
      // disk does.
      if (S_ISBLK(info.st_mode) && !overwrite) {
        error_ = output + ": is a block device (use -f to write onto it)";
        return;
      }
      if (::access(output.c_str(), W_OK) != 0) {
        error_ = output + ": cannot be written: " + std::strerror(errno);
        return;
      }
      if (S_ISCHR(info.st_mode)) {
        // A terminal shows no container; "-o -" refuses one the same way.
        const hostkit::FileDescriptor fd(::open(output.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (fd.valid() && ::isatty(fd.get())) {
          error_ = output + ": is a terminal; give -o a file or redirect it";
          return;
        }
      }
      kind_ = Kind::kSpecial;
      folder = fs::temp_directory_path(ec);
    } else if (isLink) {
      // The link stays; the file it names is written into.
      if (!S_ISREG(info.st_mode)) {
        error_ = output + ": is a symbolic link to neither a file, a device nor a FIFO";
        return;
      }
      if (!overwrite) {
        error_ = output + ": already exists, as a symbolic link to " + LinkTarget(output) +
                 " (use -f to write into the file it names)";
        return;
      }
      kind_ = Kind::kThroughLink;
      folder = fs::temp_directory_path(ec);
    } else {
      if (exists && !S_ISREG(info.st_mode)) {
        error_ = output + ": is neither a file, a device nor a FIFO";
        return;
      }
      if (exists && !overwrite) {
        error_ = output + ": already exists (use -f to overwrite it)";
        return;
      }
      folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
      if (!fs::is_directory(folder, ec)) {
        error_ = output + ": folder " + folder.string() + " does not exist";
        return;
      }
    }
  }
  if (folder.empty()) {
    error_ = output + ": no temporary folder to write it in first";
    return;
  }
  ReportStale(command, output, StaleTemps(folder, filename), overwrite);
  const std::string temp = (folder / TempName(filename, ::getpid())).string();
  ::unlink(temp.c_str());

  // From here until Commit or the destructor a signal removes temp_. Made
  // afresh (O_EXCL), so nothing planted under its name is written through,
  // and readable by its owner alone until it is complete.
  BlockSignals block;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = output +
             (kind_ == Kind::kRegular ? std::string(": cannot be created: ")
                                      : ": cannot be made first in the temporary folder " + folder.string() + ": ") +
             std::strerror(errno);
    return;
  }
  ::close(fd);
  temp_ = temp;
  if (kind_ != Kind::kRegular) stagingFolder = folder.string();
  Install();
  Arm({temp_},
      "zorb " + command_ + ": cancelled; " + (output == "-" ? "standard output" : output) + " was not written\n");
}

void TempOutput::TakeModeAndTimeOf(const std::string& input) {
  struct stat info {};
  if (input == "-" || ::stat(input.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  keepAttributes_ = true;
  mode_ = info.st_mode & 07777 & ~static_cast<unsigned>(S_ISUID | S_ISGID);
  owner_ = info.st_uid;
  group_ = info.st_gid;
  atime_[0] = info.st_atim.tv_sec;
  atime_[1] = info.st_atim.tv_nsec;
  mtime_[0] = info.st_mtim.tv_sec;
  mtime_[1] = info.st_mtim.tv_nsec;
}

TempOutput::~TempOutput() {
  if (temp_.empty()) return;
  BlockSignals block;
  if (!committed_) ::unlink(temp_.c_str());
  armed = 0;
  stagingFolder.clear();
  Uninstall();
}

// The finished file's mode and times, and its bytes on the disk before it
// takes the output's place: a rename that lands before the data would leave
// an empty output after a crash. `regular`: the temporary file, which gets
// the mode and times; else a file written in place, which keeps its own.
bool TempOutput::Settle(int fd, bool regular) {
  if (regular) {
    // The input's owner and group where this user may give them (root, or
    // a group it is in), as gzip does; otherwise the output stays its
    // writer's. Before the mode: a change of owner clears some of its bits.
    if (keepAttributes_ && ::fchown(fd, owner_, group_) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), group_);
    const mode_t mode = keepAttributes_ ? static_cast<mode_t>(mode_) : (0666 & ~static_cast<mode_t>(umask_));
    if (::fchmod(fd, mode) != 0) {
      error_ = output_ + ": cannot set its permissions: " + std::strerror(errno);
      return false;
    }
    if (keepAttributes_) {
      const struct timespec times[2] = {{static_cast<time_t>(atime_[0]), static_cast<long>(atime_[1])},
                                        {static_cast<time_t>(mtime_[0]), static_cast<long>(mtime_[1])}};
      if (::futimens(fd, times) != 0) {
        error_ = output_ + ": cannot set its times: " + std::strerror(errno);
        return false;
      }
    }
  }
  if (syncOutputs && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    error_ = output_ + ": cannot be written: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool TempOutput::Commit() {
  if (kind_ == Kind::kRegular) {
    {
      hostkit::FileDescriptor fd(::open(temp_.c_str(), O_WRONLY | O_CLOEXEC));
      if (!fd.valid() || !Settle(fd.get(), true)) {
        if (!fd.valid()) error_ = output_ + ": cannot be written: " + std::strerror(errno);
        return false;
      }
    }
    SignalForTest("before");
    {
      BlockSignals block;
      SignalForTest("rename");
      // A signal the work was asked to stop for, which it finished anyway.
      if (caught != 0) CleanUpAndExit(caught);
      if (std::rename(temp_.c_str(), output_.c_str()) != 0) {
        error_ = output_ + ": cannot rename the finished output into place: " + std::strerror(errno);
        return false;
      }
      committed_ = true;
      armed = 0;
    }
    // The rename itself reaches the disk with its folder.
    if (syncOutputs) {
      const fs::path path(output_);
      const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
      const hostkit::FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.valid()) ::fsync(dir.get());
    }
    return true;
  }
  {
    BlockSignals block;
    if (caught != 0) CleanUpAndExit(caught);
  }
  // A FIFO may wait for its reader: the signals stay free to end the copy.
  if (!CopyOut()) return false;
  BlockSignals block;
  ::unlink(temp_.c_str());
  committed_ = true;
  armed = 0;
  return true;
}

bool TempOutput::CopyOut() {
  const std::string where = kind_ == Kind::kStdout ? "standard output" : output_;
  hostkit::FileDescriptor from(::open(temp_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from.valid()) {
    error_ = where + ": the finished output cannot be read back: " + std::strerror(errno);
    return false;
  }
  hostkit::FileDescriptor opened;
  int to = STDOUT_FILENO;
  if (kind_ != Kind::kStdout) {
    // Through a link: the file it names now, emptied first.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (kind_ == Kind::kThroughLink ? O_TRUNC : 0);
    int fd = -1;
    do {
      fd = ::open(output_.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      error_ = output_ + ": cannot be opened for writing: " + std::strerror(errno);
      return false;
    }
    opened.Reset(fd);
    to = fd;
  }
  struct stat target {};
  const bool pipe = ::fstat(to, &target) == 0 && (S_ISFIFO(target.st_mode) || S_ISSOCK(target.st_mode));
  // A reader that went away is seen as a failed write, so the temporary
  // file goes before the process ends.
  struct sigaction ignore {};
  struct sigaction pipeAction {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &pipeAction);
  struct RestorePipe {
    const struct sigaction& earlier;
    ~RestorePipe() { ::sigaction(SIGPIPE, &earlier, nullptr); }
  } restore{pipeAction};
  std::vector<char> block(1 << 16);
  for (;;) {
    const ssize_t got = ::read(from.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error_ = where + ": the finished output cannot be read back: " + std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, block.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno == EPIPE && pipe && pipeAction.sa_handler != SIG_IGN) EndAsBrokenPipe(temp_);
      if (put < 0) {
        error_ = where + ": cannot be written: " + std::strerror(errno);
        return false;
      }
      done += put;
    }
  }
  if (kind_ == Kind::kThroughLink && !Settle(to, false)) return false;
  if (opened.valid() && !opened.Close()) {
    error_ = where + ": cannot be written: " + std::strerror(errno);
    return false;
  }
  return true;
}

TempFolder::TempFolder(const char* command, const std::string& folder, const std::vector<std::string>& names,
                       bool overwrite)
    : folder_(folder), names_(names) {
  std::error_code ec;
  fs::path path = fs::path(folder).lexically_normal();
  if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();  // "out/"
  target_ = path.string();
  const fs::file_status status = fs::status(path, ec);
  existing_ = fs::exists(status);
  if (existing_ && !fs::is_directory(status)) {
    error_ = folder + ": is not a folder";
    return;
  }
  if (existing_) {
    for (size_t i = 0; i < names_.size(); ++i) {
      const std::string file = output(i);
      struct stat info {};
      if (::stat(file.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        error_ = file + ": is a folder";
      } else if (!S_ISREG(info.st_mode)) {
        error_ = file + ": is not a regular file";
      } else if (!overwrite) {
        error_ = file + ": already exists (use -f to overwrite it)";
      }
      if (!error_.empty()) return;
    }
  }
  // Inside an existing folder, or beside a new one.
  const fs::path parent = existing_ ? path : (path.has_parent_path() ? path.parent_path() : fs::path("."));
  const std::string name = existing_ ? std::string("files") : path.filename().string();
  fs::create_directories(parent, ec);
  if (std::error_code made; !fs::is_directory(parent, made)) {
    error_ = folder + ": cannot be made a folder" + (ec ? ": " + ec.message() : std::string());
    return;
  }
  ReportStale(command, folder, StaleTemps(parent, name), overwrite);
  const std::string temp = (parent / TempName(name, ::getpid())).string();
  fs::remove_all(temp, ec);
  BlockSignals block;
  if (::mkdir(temp.c_str(), 0777) != 0) {
    error_ = folder + ": cannot be made a folder: " + std::strerror(errno);
    return;
  }
  temp_ = temp;
  Install();
  std::vector<std::string> temps;
  std::string written;
  for (size_t i = 0; i < names_.size(); ++i) {
    temps.push_back(this->path(i));
    written += (i == 0 ? "" : " and ") + output(i);
  }
  temps.push_back(temp_);
  Arm(temps, "zorb " + std::string(command) + ": cancelled; " + written +
                 (names_.size() == 1 ? " was not written\n" : " were not written\n"));
}

TempFolder::~TempFolder() {
  if (temp_.empty()) return;
  BlockSignals block;
  std::error_code ec;
  if (!committed_) fs::remove_all(temp_, ec);
  armed = 0;
  Uninstall();
}

std::string TempFolder::path(size_t i) const { return (fs::path(temp_) / names_[i]).string(); }
std::string TempFolder::output(size_t i) const { return (fs::path(folder_) / names_[i]).string(); }

bool TempFolder::Commit() {
  // Every file reaches the disk before any is in place, as a single output does.
  for (size_t i = 0; i < names_.size() && syncOutputs; ++i) {
    const hostkit::FileDescriptor fd(::open(path(i).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS)) {
      error_ = output(i) + ": cannot be written: " + std::strerror(errno);
      return false;
    }
  }
  BlockSignals block;
  if (caught != 0) CleanUpAndExit(caught);
  if (!existing_) {
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
      error_ = folder_ + ": cannot rename the finished folder into place: " + std::strerror(errno);
      return false;
    }
  } else {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (std::rename(path(i).c_str(), output(i).c_str()) != 0) {
        error_ = output(i) + ": cannot rename the finished file into place: " + std::strerror(errno);
        return false;
      }
    }
    ::rmdir(temp_.c_str());
  }
  committed_ = true;
  armed = 0;
  // The renames reach the disk with the folder that holds them.
  if (syncOutputs) {
    const fs::path parent = existing_ ? fs::path(target_) : fs::path(target_).parent_path();
    const hostkit::FileDescriptor dir(
        ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
  }
  return true;
}

// A command without an output (a server) has no TempOutput to install
// the handler, so the flag installs it too.
CancelOnSignal::CancelOnSignal(std::atomic<int>& flag) {
  BlockSignals block;
  caught = 0;
  cancelFlag = &flag;
  Install();
}

CancelOnSignal::~CancelOnSignal() {
  BlockSignals block;
  cancelFlag = nullptr;
  Uninstall();
}

int CancelOnSignal::Signal() { return caught; }

void SetOutputSync(bool sync) { syncOutputs = sync; }

const std::string& OutputStagingFolder() { return stagingFolder; }

}  // namespace zorb::cli
