/*
 * Closes the held descriptor when it is destroyed, closed or replaced, with -1 standing for none.
 */
#include "hostkit/files/file_descriptor.h"

#include <unistd.h>

namespace hostkit {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileDescriptor::Close() {
  // Let go first, so the destructor cannot close the same number again, even after an error.
  const int fd = Release();
  return fd < 0 || ::close(fd) == 0;
}

void FileDescriptor::Reset(int fd) {
  // Resetting to the descriptor already held must not close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace hostkit
