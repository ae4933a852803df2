#include "container/rebuild.h"

#include <algorithm>

#include "hostkit/tag_text.h"

namespace container {

namespace {

using hostkit::kMaxFileSize;
// The structures are held while the movie is checked and written; together
// they may take this much (a movie of 100,000 members needs a few MiB).
constexpr uint64_t kStructureLimit = 32u << 20;

std::string N(uint64_t v) { return std::to_string(v); }

// "" when the library stays, false in *keep when it goes; otherwise why its
// slots cannot be read.
std::string LibraryHeld(hostkit::ByteOrder order, const HeldFn& held, const HeldBytesFn& bytesOf,
                        const hostkit::CastLibEntry& lib, bool* keep) {
  *keep = false;
  std::vector<uint8_t> slots;
  if (!held(lib.slotsIndex)) return "";
  if (std::string why = bytesOf(lib.slotsIndex, &slots); !why.empty()) {
    return "cast library " + std::to_string(lib.number) + ": " + why;
  }
  for (size_t at = 0; at + 4 <= slots.size(); at += 4) {
    const uint32_t record = hostkit::Get32(slots.data() + at, order);
    if (record != 0 && (record > INT32_MAX || !held(static_cast<int32_t>(record)))) return "";
  }
  *keep = true;
  return "";
}

// A rebuilt movie's map ("mmap") has an entry of 16 bytes for every index
// up to the last, used or not, while a container carries only the chunks it
// holds. Two rules keep that map in proportion. It must fit a movie file,
// whose offsets and sizes are 32-bit. And it may have no more entries than
// the container has bytes: a container holds each of its chunks in a map
// entry and its stored bytes, and nothing for an unused index, so this
// leaves room for unused indices several times the number of chunks, while
// a container of a few hundred bytes cannot ask for a map of gigabytes.
// Checking the movie holds a small entry per index, so the second rule also
// keeps the memory within a small multiple of the container's size.
// "" when both hold.
std::string MapProblem(int32_t last, uint64_t containerSize) {
  const uint64_t entries = static_cast<uint64_t>(last) + 1;
  const std::string map = "chunk " + std::to_string(last) + " makes a movie map of " + N(entries) + " entries (" +
                          N(MoviePlan::MapSize(last)) + " bytes)";
  if (hostkit::FirstChunkOffset(static_cast<uint64_t>(last) + 1) > kMaxFileSize) {
    return map + ", more than a movie file of at most 4 GiB - 1 bytes holds";
  }
  if (entries > containerSize) {
    return map + ", more entries than the container's " + N(containerSize) +
           " bytes can stand for (one index per byte at most)";
  }
  return "";
}

// A chunk the movie model needs only the size of: it reads the structures
// alone.
class SizeOnly final : public hostkit::ByteSource {
 public:
  explicit SizeOnly(uint64_t size) : size_(size) {}
  uint64_t size() const override { return size_; }
  tav::Result Read(uint64_t, void*, size_t) override { return tav::kErrNotHandled; }

 private:
  uint64_t size_;
};

}  // namespace

bool KeepHeldKeyEntries(hostkit::ByteOrder order, const HeldFn& held, std::vector<uint8_t>* keyTable,
                        std::string* problem) {
  std::vector<hostkit::KeyEntry> entries;
  if (!hostkit::DecodeKeyTable(order, *keyTable, &entries, problem)) return false;
  std::erase_if(entries, [&](const hostkit::KeyEntry& e) { return !held(e.child); });
  *keyTable = hostkit::EncodeKeyTable(order, entries);
  return true;
}

bool KeepHeldCastLibraries(hostkit::ByteOrder order, const HeldFn& held, const HeldBytesFn& bytesOf,
                           std::vector<uint8_t>* castList, std::string* problem) {
  std::vector<hostkit::CastLibEntry> libs;
  if (!hostkit::DecodeCastList(order, *castList, &libs, problem)) return false;
  std::vector<hostkit::CastLibEntry> kept;
  for (const hostkit::CastLibEntry& lib : libs) {
    bool keep = false;
    if (std::string why = LibraryHeld(order, held, bytesOf, lib, &keep); !why.empty()) {
      *problem = why;
      return false;
    }
    if (keep) kept.push_back(lib);
  }
  *castList = hostkit::EncodeCastList(order, kept);
  return true;
}

bool ReadWhole(tav::Tag tag) {
  for (const tav::Tag t : {hostkit::kTagConfig, hostkit::kTagCastList, hostkit::kTagCastSlots,
                           hostkit::kTagMemberRecord, hostkit::kTagKeyTable, hostkit::kTagScoreOrder}) {
    if (t == tag) return true;
  }
  return false;
}

uint64_t MoviePlan::MapSize(int32_t last) { return hostkit::MemoryMapSize(static_cast<uint64_t>(last) + 1); }

const RebuiltChunk* MoviePlan::Find(int32_t index) const {
  // Most listed indices hold a chunk, so where the index would be were
  // every one of them held is tried first: the writing asks once for every
  // index, and a search each would cost more than the rest of the plan.
  if (!chunks_.empty() && index >= chunks_.front().index) {
    const uint64_t at = static_cast<uint64_t>(index) - static_cast<uint64_t>(chunks_.front().index);
    const size_t guess = static_cast<size_t>(std::min<uint64_t>(at, chunks_.size() - 1));
    if (chunks_[guess].index == index) return &chunks_[guess];
  }
  const auto it = std::lower_bound(chunks_.begin(), chunks_.end(), index,
                                   [](const RebuiltChunk& h, int32_t i) { return h.index < i; });
  return it != chunks_.end() && it->index == index ? &*it : nullptr;
}

RebuiltChunk* MoviePlan::FindMutable(int32_t index) { return const_cast<RebuiltChunk*>(Find(index)); }

Status MoviePlan::Make(Container& c, std::unique_ptr<MoviePlan>* out,
                       const std::function<void(const hostkit::Movie&)>& look) {
  out->reset();
  std::unique_ptr<MoviePlan> plan(new MoviePlan());
  plan->order_ = c.header().bigEndian ? hostkit::ByteOrder::kBig : hostkit::ByteOrder::kLittle;
  // Every listed index from 3 on with bytes (the initial load segment's own
  // entry, 2, is no chunk), ascending. A structure the movie model reads
  // whole is refused past kMaxStructureSize.
  plan->chunks_.reserve(c.entries().size());
  for (const MapEntry& e : c.entries()) {
    if (e.index < 3) continue;
    Placement placement;
    if (Status s = c.Locate(e.index, &placement); !s) return s;
    if (placement == Placement::kNotWritten) continue;
    if (ReadWhole(e.tag) && e.uncompressedSize > kMaxStructureSize) {
      return Status::BadData(ChunkName(e.index, e.tag) + ": " + N(e.uncompressedSize) + " bytes, more than the " +
                             N(kMaxStructureSize) + " a structure read whole may have");
    }
    plan->chunks_.push_back({e.index, e.tag, e.uncompressedSize});
  }
  plan->chunks_.shrink_to_fit();  // kept for the whole run: not the room of the indices not written
  plan->last_ = plan->chunks_.empty() ? 2 : std::max(2, plan->chunks_.back().index);
  if (const std::string problem = MapProblem(plan->last_, c.size()); !problem.empty()) {
    return Status::BadData(problem);
  }
  if (Status s = plan->HoldStructures(c); !s) return s;
  if (Status s = plan->Check(look); !s) return s;
  if (Status s = plan->LayOut(); !s) return s;
  *out = std::move(plan);
  return Status::Ok();
}

// Reads the structures into memory, in the order that expands the initial
// load segment once, then rewrites the key table and cast list without what
// the container lacks (the cast list last: it asks the "CAS*" chunks).
Status MoviePlan::HoldStructures(Container& c) {
  uint64_t total = 0;
  for (const int32_t index : c.ReadOrder()) {
    RebuiltChunk* chunk = FindMutable(index);
    if (chunk == nullptr || !ReadWhole(chunk->tag)) continue;
    total += chunk->size();
    if (total > kStructureLimit) {
      return Status::BadData("its structures take more than the " + N(kStructureLimit) +
                             " bytes a movie's may take in all");
    }
    if (std::span<const uint8_t> view; c.HeldInSegment(index, &view)) {
      chunk->bytes = &views_.emplace_back(view);
      continue;
    }
    std::vector<uint8_t> bytes;
    if (Status s = c.ExpandChunk(index, &bytes); !s) return s;
    chunk->bytes = &own_.emplace_back(std::move(bytes));
  }
  const auto isHeld = [this](int32_t i) { return Find(i) != nullptr; };
  // A held chunk's bytes as a structure: a chunk the cast list names as a
  // library's "CAS*" must be stored as one, or the movie would be read with
  // some other chunk's bytes in its place.
  const auto bytesOf = [this](int32_t i, std::vector<uint8_t>* bytes) -> std::string {
    const RebuiltChunk* chunk = Find(i);
    if (chunk->tag != hostkit::kTagCastSlots || chunk->bytes == nullptr) {
      return "its slots, " + ChunkName(chunk->index, chunk->tag) + ", are not stored as \"CAS*\"";
    }
    bytes->resize(chunk->size());
    if (chunk->bytes->Read(0, bytes->data(), bytes->size()) != tav::kOk) {
      return "its slots, " + ChunkName(chunk->index, chunk->tag) + ", cannot be read again";
    }
    return "";
  };
  for (const tav::Tag tag : {hostkit::kTagKeyTable, hostkit::kTagCastList}) {
    for (RebuiltChunk& chunk : chunks_) {
      if (chunk.tag != tag) continue;
      std::vector<uint8_t> bytes(chunk.size());
      std::string problem;
      bool ok = chunk.bytes->Read(0, bytes.data(), bytes.size()) == tav::kOk;
      if (!ok) problem = "cannot be read again";
      ok = ok && (tag == hostkit::kTagKeyTable ? KeepHeldKeyEntries(order_, isHeld, &bytes, &problem)
                                               : KeepHeldCastLibraries(order_, isHeld, bytesOf, &bytes, &problem));
      if (!ok) return Status::BadData(ChunkName(chunk.index, chunk.tag) + ": " + problem);
      chunk.bytesSize = static_cast<uint32_t>(bytes.size());
      chunk.bytes = &own_.emplace_back(std::move(bytes));
    }
  }
  return Status::Ok();
}

// Whether the movie model takes the chunks. The model holds a small entry
// per index, only for as long as the check, and shares the chunks' sources
// without owning them.
Status MoviePlan::Check(const std::function<void(const hostkit::Movie&)>& look) {
  std::vector<hostkit::Chunk> chunks(static_cast<size_t>(last_) + 1);
  chunks[0] = hostkit::Chunk::Of(hostkit::kTagFileHeader, std::vector<uint8_t>{});
  chunks[1] = hostkit::Chunk::Of(hostkit::kTagIndexMap, std::vector<uint8_t>{});
  chunks[2] = hostkit::Chunk::Of(hostkit::kTagMemoryMap, std::vector<uint8_t>{});
  std::deque<SizeOnly> sizes;
  for (const RebuiltChunk& h : chunks_) {
    hostkit::ByteSource* source = h.bytes != nullptr ? h.bytes : &sizes.emplace_back(h.size());
    chunks[static_cast<size_t>(h.index)] = hostkit::Chunk::Borrowing(h.tag, source);
  }
  std::shared_ptr<const hostkit::Movie> movie;
  std::string error;
  if (hostkit::Movie::FromChunks(order_, std::move(chunks), &movie, &error) != tav::kOk) {
    return Status::BadData("the chunks it holds make no movie: " + error);
  }
  if (look) look(*movie);
  return Status::Ok();
}

// Places the chunks after the map in index order, as the host kit's writer
// does.
Status MoviePlan::LayOut() {
  uint64_t at = hostkit::FirstChunkOffset(static_cast<uint64_t>(last_) + 1);
  for (RebuiltChunk& h : chunks_) {
    if (at > kMaxFileSize) {
      return Status::BadData(ChunkName(h.index, h.tag) + " starts past 4 GiB in the movie file");
    }
    h.offset = static_cast<uint32_t>(at);
    at += hostkit::ChunkSpan(h.size());
  }
  if (at > kMaxFileSize) return Status::BadData("the movie file would pass 4 GiB");
  fileSize_ = at;
  return Status::Ok();
}

}  // namespace container
