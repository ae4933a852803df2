/*
 * Backs the fuzz targets with a memory file, an input hash and a movie rebuilt from a container.
 * The rebuild first has the plan made from the container, then fills one chunk slot per movie
 * index, lays the slots out and hands them to the movie. Chunks whose data stays in the container
 * become sources that share one expansion cache, and that cache keeps the container alive as long
 * as a source does. An expansion that fails therefore shows up when the movie is read or written,
 * not in the rebuild's result.
 */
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
  // A write may take fewer bytes than asked, so the rest is offered again; an empty input skips
  // the loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd_, bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(put > 0, std::strerror(errno));
    done += static_cast<size_t>(put);
  }
  // Opening this path gives a reader its own offset, starting at 0, although the writes above left
  // fd_'s offset at the end.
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
    // Reads at an explicit position, because fd_'s own offset stands wherever the writes left it.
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
// chunk a step at a time, in index order, so one expansion serves a chunk's reads.
struct ExpandedChunks {
  std::shared_ptr<container::Container> container;
  int32_t index = -1;
  std::vector<uint8_t> bytes;

  tav::Result Load(int32_t wanted) {
    if (index == wanted) return tav::kOk;
    // Forgets the cached index before bytes is overwritten; otherwise a failed expansion could
    // later be served as the chunk held before.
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
    // Refuses a range beyond the declared size before anything is expanded, which also bounds the
    // copy below once the sizes are known to match.
    if (!hostkit::InRange(offset, n, size_)) return tav::kErrBadParameter;
    if (const tav::Result r = chunks_->Load(index_); r != tav::kOk) return r;
    // The map's size and the expanded bytes disagree: the writer would
    // write a chunk of the wrong length.
    if (chunks_->bytes.size() != size_) return tav::kErrBadData;
    std::memcpy(dest, chunks_->bytes.data() + offset, n);
    return tav::kOk;
  }

 private:
  // One cache for all chunks of a movie: reads that alternate between two chunks stay correct but
  // expand again at each switch.
  std::shared_ptr<ExpandedChunks> chunks_;
  int32_t index_;
  uint32_t size_;
};

}  // namespace

tav::Result RebuildMovie(std::shared_ptr<container::Container> container, Rebuilt* out, std::string* error) {
  // expand's own plan: the same chunks, structures and checks.
  std::unique_ptr<container::MoviePlan> plan;
  if (const container::Status s = container::MoviePlan::Make(*container, &plan); !s.ok()) {
    *error = s.message;
    return s.code;
  }
  std::set<int32_t> held;
  auto chunks = std::make_shared<ExpandedChunks>();
  chunks->container = std::move(container);
  // Indices are used directly as slots, hence the extra one: a last index of 7 needs 8 slots, 0 to
  // 7.
  std::vector<hostkit::Chunk> movieChunks(static_cast<size_t>(plan->last()) + 1);
  movieChunks[0] = hostkit::Chunk::Of(hostkit::kTagFileHeader, std::vector<uint8_t>{});
  movieChunks[1] = hostkit::Chunk::Of(hostkit::kTagIndexMap, std::vector<uint8_t>{});
  movieChunks[2] = hostkit::Chunk::Of(hostkit::kTagMemoryMap, std::vector<uint8_t>{});
  for (const container::RebuiltChunk& h : plan->chunks()) {
    held.insert(h.index);
    // No bytes in the plan means the data is still in the container, so only its size is fixed
    // here.
    if (h.bytes == nullptr) {
      movieChunks[static_cast<size_t>(h.index)] =
          hostkit::Chunk::Of(h.tag, std::make_shared<ContainerChunk>(chunks, h.index, h.size()));
      continue;
    }
    // A structure, as the plan holds it (the key table and cast list
    // rewritten): copied, since the plan goes.
    std::vector<uint8_t> bytes(h.size());
    if (const tav::Result r = h.bytes->Read(0, bytes.data(), bytes.size()); r != tav::kOk) {
      *error = container::ChunkName(h.index, h.tag) + ": cannot be read again";
      return r;
    }
    movieChunks[static_cast<size_t>(h.index)] = hostkit::Chunk::Of(h.tag, std::move(bytes));
  }
  // Layout must come first, since the next step moves the chunks away. held is filled before the
  // movie is made, so *out counts only on kOk.
  if (const tav::Result r = hostkit::LayOutMovieFile(plan->order(), &movieChunks, error); r != tav::kOk) return r;
  out->held = std::move(held);
  return hostkit::Movie::FromChunks(plan->order(), std::move(movieChunks), &out->movie, error);
}

}  // namespace zorb::fuzz
