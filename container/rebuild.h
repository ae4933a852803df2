// What a movie rebuilt from a container (`zorb expand`) holds and where,
// decided from the container before a byte of the movie is written: the
// chunks at their indices under their stored tags, the structures the
// movie's reader takes whole read into memory, the key table and cast list
// without what the container does not hold, the movie checked, and the file
// laid out. The command line, `zorb test` and the fuzz targets share it, so
// a container `test` calls intact is one this accepts.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "container/container.h"
#include "hostkit/files/byte_source.h"
#include "hostkit/movie/movie.h"
#include "hostkit/movie/movie_format.h"

namespace container {

// Whether the container holds the chunk of an index.
using HeldFn = std::function<bool(int32_t index)>;
// The bytes of a held chunk; "" when they were had, else why not.
using HeldBytesFn = std::function<std::string(int32_t index, std::vector<uint8_t>* bytes)>;

// The key table without the entries whose child is not held. False with
// `problem` when the table cannot be decoded.
bool KeepHeldKeyEntries(hostkit::ByteOrder order, const HeldFn& held, std::vector<uint8_t>* keyTable,
                        std::string* problem);

// The cast list without the libraries the container does not hold whole: a
// library stays when its "CAS*" is held and so is every member record that
// names. (A "CAS*" may be held only because a member of the run's library
// owns it; its own members are not in the container.) False with `problem`
// when the list cannot be decoded, or a held "CAS*" cannot be read.
bool KeepHeldCastLibraries(hostkit::ByteOrder order, const HeldFn& held, const HeldBytesFn& bytesOf,
                           std::vector<uint8_t>* castList, std::string* problem);

// The tags of the structures the movie's reader takes whole (configuration,
// cast list and slots, member records, key table, score order).
bool ReadWhole(tav::Tag tag);

// A chunk the rebuilt movie holds.
struct RebuiltChunk {
  int32_t index = 0;
  tav::Tag tag = 0;
  uint32_t bytesSize = 0;
  uint32_t offset = 0;  // of its tag in the movie file
  // A structure's bytes, held by the plan; null for every other chunk,
  // which is expanded from the container as it is written.
  hostkit::ByteSource* bytes = nullptr;

  uint32_t size() const { return bytesSize; }
};

class MoviePlan {
 public:
  // Everything the rebuilt movie needs but the bytes of the chunks that are
  // not structures. `look`, when given, sees the movie the structures make
  // (the other chunks of it give their sizes only) before it is let go: it
  // takes a small entry per index, so the plan does not keep it. A failure
  // is one line naming the chunk or the limit; *out is null after one. The
  // plan may hold views of the container's initial load segment: the
  // container must outlive it.
  static Status Make(Container& c, std::unique_ptr<MoviePlan>* out,
                     const std::function<void(const hostkit::Movie&)>& look = {});

  MoviePlan(const MoviePlan&) = delete;
  MoviePlan& operator=(const MoviePlan&) = delete;

  hostkit::ByteOrder order() const { return order_; }
  // The movie's last index: 2 when it holds no chunk.
  int32_t last() const { return last_; }
  uint64_t fileSize() const { return fileSize_; }
  // Ascending by index.
  const std::vector<RebuiltChunk>& chunks() const { return chunks_; }
  const RebuiltChunk* Find(int32_t index) const;
  // The size of the "mmap" chunk's data for last().
  static uint64_t MapSize(int32_t last);

 private:
  MoviePlan() = default;
  RebuiltChunk* FindMutable(int32_t index);
  Status HoldStructures(Container& c);
  Status Check(const std::function<void(const hostkit::Movie&)>& look);
  Status LayOut();

  hostkit::ByteOrder order_ = hostkit::ByteOrder::kBig;
  int32_t last_ = 2;
  uint64_t fileSize_ = 0;
  std::vector<RebuiltChunk> chunks_;
  // The structures' bytes: views of the initial load segment when the
  // container holds it whole, else bytes of their own. Deques, so a source
  // never moves and a hundred thousand member records cost a few
  // allocations, not one each.
  std::deque<hostkit::SpanSource> views_;
  std::deque<hostkit::MemorySource> own_;
};

}  // namespace container
