// What the fuzz targets share: an input as a file on disk (the readers under
// test open paths, as the commands do), a number drawn from an input, and
// the movie rebuilt from a container the way `zorb expand` rebuilds it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "container/container.h"
#include "hostkit/movie/movie.h"

namespace zorb::fuzz {

// Bytes in an anonymous file of the system's memory, reachable by a path
// (/proc/self/fd/N) for as long as the object lives: a real file for the
// file readers, without anything left on disk when a run stops. Aborts when
// the file cannot be made.
class MemoryFile {
 public:
  explicit MemoryFile(std::span<const uint8_t> bytes);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  const std::string& path() const { return path_; }
  // Cuts the file to `size` bytes, as a file that shrinks under a reader.
  void Truncate(uint64_t size);
  // The file's bytes as they are now.
  std::vector<uint8_t> Bytes() const;

 private:
  int fd_ = -1;
  std::string path_;
};

// A number that depends only on the input's bytes, so a target can choose a
// fault point or a cut from it and a replay chooses the same.
uint64_t InputHash(std::span<const uint8_t> bytes);

// The movie `zorb expand` writes for a container, from expand's own plan
// (container::MoviePlan): every chunk the container
// holds (indices from 3 on with bytes) at its index under its stored tag,
// the key table and the cast list without the entries of chunks it lacks,
// laid out as a movie file. The chunk data is expanded from the container
// lazily, while the file is written. kOk with *out set; otherwise the
// failing step's result and `error`.
struct Rebuilt {
  std::shared_ptr<const hostkit::Movie> movie;
  std::set<int32_t> held;
};
tav::Result RebuildMovie(std::shared_ptr<container::Container> container, Rebuilt* out, std::string* error);

}  // namespace zorb::fuzz
