/*
 * Answers questions about one path, and creates, resizes and removes what is there, through direct
 * system calls. Nothing about the file is remembered between calls, so each answer holds only for
 * the moment it was given.
 */
#include "hostkit/files/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "hostkit/files/file_stream.h"

namespace hostkit {

PathFile* PathFile::New(Accounting& accounting, FaultPlan& faults, std::string path) {
  return new (std::nothrow) PathFile(accounting, faults, std::move(path));
}

int32_t PathFile::Exists() {
  struct stat info {};
  // stat follows symbolic links, so a link whose target is gone counts as absent.
  return ::stat(path_.c_str(), &info) == 0 ? 1 : 0;
}

int32_t PathFile::IsFolder() {
  struct stat info {};
  return ::stat(path_.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0;
}

tav::Result PathFile::Truncate(int32_t size) {
  if (size < 0) return tav::kErrBadParameter;
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return tav::kErrFileIo;
  int result = 0;
  do {
    result = ::truncate(path_.c_str(), size);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? tav::kOk : tav::kErrFileIo;
}

tav::Result PathFile::Create() {
  int fd = -1;
  do {
    // With neither O_TRUNC nor O_EXCL, an existing file keeps its content and the call succeeds,
    // provided the file may be written.
    fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tav::kErrFileIo;
  ::close(fd);
  return tav::kOk;
}

tav::Result PathFile::GetStream(int32_t flags, tav::ITavStream** stream) {
  if (stream == nullptr) return tav::kErrBadParameter;
  *stream = nullptr;
  if (flags != 0) return tav::kErrBadParameter;
  FileStream* file = nullptr;
  try {
    // Running out of memory can show as an exception or as null; both end as kErrOutOfMemory with
    // *stream still null.
    file = FileStream::New(accounting(), faults_, path_);
  } catch (const std::bad_alloc&) {
    return tav::kErrOutOfMemory;
  }
  if (file == nullptr) return tav::kErrOutOfMemory;
  *stream = file;
  return tav::kOk;
}

tav::Result PathFile::Delete() { return ::unlink(path_.c_str()) == 0 ? tav::kOk : tav::kErrFileIo; }

}  // namespace hostkit
