#include "fuzz_support.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "container/rebuild.h"
#include "fuzz_check.h"
#include "hostkit/movie/chunk_source.h"
#include "hostkit/movie/movie_format.h"

namespace zorb::fuzz {

MemoryFile::MemoryFile(std::span<const uint8_t> bytes) {
  fd_ = ::memfd_create("zorb-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd_ >= 0, std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd_, bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(put > 0, std::strerror(errno));
    done += static_cast<size_t>(put);
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { ::close(fd_); }

void MemoryFile::Truncate(uint64_t size) {
  FUZZ_CHECK(::ftruncate(fd_, static_cast<off_t>(size)) == 0, std::strerror(errno));
}

std::vector<uint8_t> MemoryFile::Bytes() const {
  struct stat st {};
  FUZZ_CHECK(::fstat(fd_, &st) == 0, std::strerror(errno));
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    FUZZ_CHECK(got > 0, std::strerror(errno));
    done += static_cast<size_t>(got);
  }
  return bytes;
}

uint64_t InputHash(std::span<const uint8_t> bytes) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (const uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

namespace {

// The container and the chunk expanded last: the movie writer reads each
// chunk in blocks, in index order, so one expansion serves a chunk's reads.
struct ExpandedChunks {
  std::shared_ptr<container::Container> container;
  int32_t index = -1;
  std::vector<uint8_t> bytes;

  tav::Result Load(int32_t wanted) {
    if (index == wanted) return tav::kOk;
    index = -1;
    const container::Status s = container->ExpandChunk(wanted, &bytes);
    if (!s.ok()) return s.code;
    index = wanted;
    return tav::kOk;
  }
};

class ContainerChunk final : public hostkit::ChunkSource {
 public:
  ContainerChunk(std::shared_ptr<ExpandedChunks> chunks, int32_t index, uint32_t size)
      : chunks_(std::move(chunks)), index_(index), size_(size) {}
  uint64_t size() const override { return size_; }
  tav::Result Read(uint64_t offset, void* dest, size_t n) override {
    if (!hostkit::InRange(offset, n, size_)) return tav::kErrBadParameter;
    if (const tav::Result r = chunks_->Load(index_); r != tav::kOk) return r;
    // The map's size and the expanded bytes disagree: the writer would
    // write a chunk of the wrong length.
    if (chunks_->bytes.size() != size_) return tav::kErrBadData;
    std::memcpy(dest, chunks_->bytes.data() + offset, n);
    return tav::kOk;
  }

 private:
  std::shared_ptr<ExpandedChunks> chunks_;
  int32_t index_;
  uint32_t size_;
};

}  // namespace

tav::Result RebuildMovie(std::shared_ptr<container::Container> container, Rebuilt* out, std::string* error) {
  container::Container& c = *container;
  const hostkit::ByteOrder order = c.header().bigEndian ? hostkit::ByteOrder::kBig : hostkit::ByteOrder::kLittle;
  std::set<int32_t> held;
  int32_t last = 2;
  for (const container::MapEntry& e : c.entries()) {
    if (e.index < 3) continue;
    container::Placement placement;
    if (const container::Status s = c.Locate(e.index, &placement); !s.ok()) {
      *error = s.message;
      return s.code;
    }
    if (placement == container::Placement::kNotWritten) continue;
    held.insert(e.index);
    last = std::max(last, e.index);
  }
  auto chunks = std::make_shared<ExpandedChunks>();
  chunks->container = std::move(container);
  std::vector<hostkit::Chunk> movieChunks(size_t(last) + 1);
  movieChunks[0] = hostkit::Chunk::Of(hostkit::kTagFileHeader, std::vector<uint8_t>{});
  movieChunks[1] = hostkit::Chunk::Of(hostkit::kTagIndexMap, std::vector<uint8_t>{});
  movieChunks[2] = hostkit::Chunk::Of(hostkit::kTagMemoryMap, std::vector<uint8_t>{});
  for (const int32_t index : held) {
    const container::MapEntry& e = *c.Find(index);
    if (e.tag != hostkit::kTagKeyTable && e.tag != hostkit::kTagCastList) {
      movieChunks[size_t(index)] =
          hostkit::Chunk::Of(e.tag, std::make_shared<ContainerChunk>(chunks, index, e.uncompressedSize));
      continue;
    }
    // Small tables, written again without what the container lacks.
    std::vector<uint8_t> bytes;
    if (const container::Status s = c.ExpandChunk(index, &bytes); !s.ok()) {
      *error = s.message;
      return s.code;
    }
    std::string problem;
    const auto isHeld = [&](int32_t i) { return held.contains(i); };
    const bool decoded =
        e.tag == hostkit::kTagKeyTable
            ? container::KeepHeldKeyEntries(order, isHeld, &bytes, &problem)
            : container::KeepHeldCastLibraries(
                  order, isHeld, [&](int32_t i, std::vector<uint8_t>* b) { return c.ExpandChunk(i, b).ok(); }, &bytes,
                  &problem);
    if (!decoded) {
      *error = container::ChunkName(index, e.tag) + ": " + problem;
      return tav::kErrBadData;
    }
    movieChunks[size_t(index)] = hostkit::Chunk::Of(e.tag, std::move(bytes));
  }
  if (const tav::Result r = hostkit::LayOutMovieFile(order, &movieChunks, error); r != tav::kOk) return r;
  out->held = std::move(held);
  return hostkit::Movie::FromChunks(order, std::move(movieChunks), &out->movie, error);
}

}  // namespace zorb::fuzz
