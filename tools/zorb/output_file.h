// Output safety: a command writes to a temporary file and puts it in place
// only when it succeeded. A regular output (or a new one) gets its temporary
// file in the same folder, made with O_EXCL, flushed to the disk (fsync) and
// renamed over; nothing but a regular file is ever renamed over. A
// character device, a block device or a FIFO is never replaced: the
// finished temporary file, kept in the temporary folder, is copied into it,
// and "-" copies it to standard output. A symbolic link is never replaced
// either: its target is written into the same way (a regular file only
// with -f), and a link to nothing is refused. Every command's output needs seeking while it is written (the
// container patches its header, the movie file is laid out by offsets), so
// none of them streams straight into an unseekable target.
//
// While a TempOutput is alive, SIGINT, SIGTERM and SIGHUP (each unless the
// caller set it to be ignored, as nohup does) remove the temporary file, print one line saying what was not written and
// end the process with 128 + the signal, like a shell. A command whose work polls a cancellation flag hands it over
// with CancelOnSignal and ends on its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace zorb::cli {

class TempOutput {
 public:
  // Checks the output path and makes the temporary file. On failure ok() is
  // false and error() says why: the output exists and overwrite is false, it
  // names a folder, a socket, a terminal or a special file that cannot be
  // written, it is a link to nothing, it is the input file (same device and
  // inode), its folder is missing or the temporary file cannot be made
  // there, or it is standard output and that is a terminal. Temporary
  // files of the same name left by a run that was killed are named on
  // standard error, and removed when overwrite is true.
  TempOutput(const char* command, const std::string& output, bool overwrite, const std::string& input = "");
  ~TempOutput();
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Where to write.
  const std::string& path() const { return temp_; }
  const std::string& output() const { return output_; }
  // The new file is to take the permission bits (less set-user-ID and
  // set-group-ID) and the access and modification times of `input`, as a
  // compressor's output does; nothing when `input` is not a regular file
  // (standard input, a FIFO). Without it a new file's mode is what the
  // umask leaves of 0666, also over an existing file.
  void TakeModeAndTimeOf(const std::string& input);
  // Renames the temporary file over the output, or copies it into the
  // device, FIFO, link target or standard output; false with error() set.
  // A reader of standard output or a FIFO that went away ends the process
  // quietly with 141, as SIGPIPE does, unless the caller ignores SIGPIPE.
  bool Commit();

 private:
  enum class Kind { kRegular, kSpecial, kThroughLink, kStdout };
  bool CopyOut();
  bool Settle(int fd, bool regular);

  std::string command_;
  std::string output_;
  std::string temp_;
  std::string error_;
  Kind kind_ = Kind::kRegular;
  bool committed_ = false;
  bool keepAttributes_ = false;
  unsigned mode_ = 0;  // the input's, with keepAttributes_
  uid_t owner_ = 0;    // the input's, with keepAttributes_
  gid_t group_ = 0;
  long long atime_[2] = {}, mtime_[2] = {};  // seconds, nanoseconds
  unsigned umask_ = 022;
};

// Whether outputs are flushed to the disk (fsync) before they are put in
// place; --no-sync turns it off, for speed, at the cost of an output that a
// crash or power loss soon after can leave empty or partly written.
void SetOutputSync(bool sync);

// The temporary folder the live output is made in first when that is not
// the output's own (for a device, a FIFO, a link's target or standard
// output), else "": a full disk there is the temporary folder's.
const std::string& OutputStagingFolder();

// Whole or nothing for a command that writes several files into a folder:
// every file is checked before any is written, and all are written into a
// temporary folder first. A folder that does not exist yet is that
// temporary folder renamed at the end; into an existing one the files are
// renamed one after the other once all are complete. A signal removes the
// temporary folder as TempOutput's removes its file.
class TempFolder {
 public:
  // `names` are the files' names inside `folder` (at most two). On failure
  // ok() is false and error() says why: the folder is not one, a file exists
  // and overwrite is false or is not a regular file, or a folder cannot be
  // made.
  TempFolder(const char* command, const std::string& folder, const std::vector<std::string>& names, bool overwrite);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Where to write file `i`, and where it ends up.
  std::string path(size_t i) const;
  std::string output(size_t i) const;
  // Puts every file in place; false with error() set.
  bool Commit();

 private:
  std::string folder_;  // as given, for messages
  std::string target_;  // the folder without a trailing separator
  std::string temp_;    // the temporary folder
  std::vector<std::string> names_;
  std::string error_;
  bool existing_ = false;  // the folder was there before
  bool committed_ = false;
};

// True when both paths exist and name the same file (device and inode).
bool SameFile(const std::string& a, const std::string& b);

// The hidden temporary name of `filename` for process `pid`:
// ".NAME.zorb-PID.tmp", NAME shortened (on a UTF-8 boundary) so the whole
// stays within 255 bytes.
std::string TempName(const std::string& filename, long pid);

// Routes the signals to `flag` while alive, so the work polling it ends
// itself and the command reports the cancellation; a second signal ends the
// process at once. Restores plain cleanup after.
class CancelOnSignal {
 public:
  explicit CancelOnSignal(std::atomic<int>& flag);
  ~CancelOnSignal();
  CancelOnSignal(const CancelOnSignal&) = delete;
  CancelOnSignal& operator=(const CancelOnSignal&) = delete;
  // The signal that arrived, or 0.
  static int Signal();
};

// 128 + the signal: the exit code after a signal.
inline int SignalExitCode(int signal) { return 128 + signal; }

}  // namespace zorb::cli
