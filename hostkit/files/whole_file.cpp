/*
 * Loads a file into a vector after checking its kind and size, and words the reason when that
 * fails. The size from stat fixes how much is read, so bytes appended later are not picked up.
 */
#include "hostkit/files/whole_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace hostkit {

std::string WholeFile::Reason() const {
  switch (failure) {
    case Failure::kNone:
      return "";
    case Failure::kCannotRead:
      return std::string("cannot be read (") + std::strerror(systemError) + ")";
    case Failure::kFolder:
      return "is a folder";
    case Failure::kTooLarge:
      return "is larger than " + std::to_string(maxSize) + " bytes";
  }
  return "";
}

WholeFile ReadWholeFile(const std::string& path, uint64_t maxSize) {
  WholeFile file;
  // Drops partly read bytes, so a failed result carries none. `file` is captured by reference and
  // needs the explicit move to avoid a copy.
  const auto fail = [&](WholeFile::Failure failure, int code = 0) {
    file.bytes.clear();
    file.failure = failure;
    file.systemError = code;
    file.maxSize = maxSize;
    return std::move(file);
  };
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(WholeFile::Failure::kCannotRead, errno);
  if (S_ISDIR(info.st_mode)) return fail(WholeFile::Failure::kFolder);
  if (static_cast<uint64_t>(info.st_size) > maxSize) return fail(WholeFile::Failure::kTooLarge);
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(path.c_str(), "rb"), std::fclose);
  if (stream == nullptr) return fail(WholeFile::Failure::kCannotRead, errno);
  file.bytes.resize(static_cast<size_t>(info.st_size));
  // An empty vector may have a null data pointer, so fread is skipped for it.
  const size_t got = file.bytes.empty() ? 0 : std::fread(file.bytes.data(), 1, file.bytes.size(), stream.get());
  // A file that shrank after stat gives a short read without a stream error; EIO stands in when
  // errno is 0.
  if (got != file.bytes.size() || std::ferror(stream.get()) != 0) {
    return fail(WholeFile::Failure::kCannotRead, errno != 0 ? errno : EIO);
  }
  return file;
}

}  // namespace hostkit
