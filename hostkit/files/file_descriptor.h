// An open file descriptor, closed on every path.
#pragma once

namespace hostkit {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; false (with errno set) when the close reports an error, as
  // a write the system had buffered may.
  bool Close();
  // Closes the one held (its error unheard) and keeps `fd` instead.
  void Reset(int fd);
  // Hands the descriptor over: this one closes nothing any more.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace hostkit
