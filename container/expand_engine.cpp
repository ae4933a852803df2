#include "container/expand_engine.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "container/read_ahead.h"
#include "container/whole_chunk_check.h"
#include "hostkit/movie/movie_writer.h"
#include "hostkit/threads/pipeline.h"

namespace container {

namespace {

// What the writer holds of its own at most: the chunks of the initial load
// segment staged until the bytes around them are written, and the steps of
// the file it has not written yet.
constexpr uint64_t kWriterStaging = 8u << 20;
constexpr uint64_t kWriterSteps = 2u << 20;

// The movie's bytes allocated ahead for each of the container's, at most.
constexpr uint64_t kAllocateRatio = 4;

hostkit::PlacedChunk Placed(const RebuiltChunk& h) { return {h.tag, h.size(), h.offset}; }

// Writes a chunk that is checked beyond being read, decoding it as its bytes
// are read: the decoder asks for them, and each is written as it comes. What
// the check found wrong, or "".
std::string WriteChecking(hostkit::MovieWriter& file, const ChunkCheck& check, const MapEntry& e, const RebuiltChunk& h,
                          ChunkReader& reader) {
  file.BeginChunk(Placed(h));
  // An allocation that fails is carried past the decoder, which must not be
  // thrown through, and raised once it is done.
  std::exception_ptr failed;
  const Status s = check.Read(e, reader, [&](const uint8_t* bytes, size_t n) {
    if (failed) return;
    try {
      file.AddToChunk(bytes, n);
    } catch (...) {
      failed = std::current_exception();
    }
  });
  if (failed) std::rethrow_exception(failed);
  if (std::string why = DamageIn(s); !why.empty()) return why;
  file.EndChunk(Placed(h));
  return "";
}

}  // namespace

ExpandThreads ShareExpandThreads(unsigned requested) {
  ExpandThreads t;
  // Room for the stacks, the read-ahead's budget and the writer's steps.
  t.workers =
      hostkit::Pipeline::WorkersThatFit(hostkit::Pipeline::WorkersFor(requested), kReadAheadBudget + (16u << 20));
  while (t.fillers < 2 && t.workers > 3) {
    --t.workers;
    ++t.fillers;
  }
  return t;
}

ExpandResult WriteExpandedMovie(Container& c, const ChunkCheck& check, const MoviePlan& plan, int fd,
                                ExpandThreads threads, std::function<void(uint64_t written)> progress) {
  // The structures are in memory by now; every other chunk is read from
  // the container, in the order that reads it once. So are the chunks the
  // movie does not hold but the container does (indices 0 and 1): read to
  // be checked, as test reads them. (Entry 2's segment was walked when the
  // plan was made.)
  struct Step {
    const MapEntry* entry;
    const RebuiltChunk* chunk;  // null: checked, not written
  };
  std::vector<Step> steps;
  std::vector<int32_t> reads;
  {
    const std::vector<int32_t> order = c.ReadOrder();
    // Counted first, so that neither list is copied while it grows.
    size_t stepCount = 0, readCount = 0;
    for (const int32_t index : order) {
      const RebuiltChunk* h = plan.Find(index);
      if (h == nullptr && index >= kSegmentIndex) continue;
      ++stepCount;
      if (h == nullptr || !ReadWhole(h->tag)) ++readCount;
    }
    steps.reserve(stepCount);
    reads.reserve(readCount);
    for (const int32_t index : order) {
      const RebuiltChunk* h = plan.Find(index);
      if (h == nullptr && index >= kSegmentIndex) continue;
      steps.push_back({c.Find(index), h});
      if (h == nullptr || !ReadWhole(h->tag)) reads.push_back(index);
    }
  }

  // First, so that it outlives every user of its jobs.
  hostkit::Pipeline pipeline(threads.workers);
  // A large initial load segment's chunks are expanded by workers too, until
  // the pipeline ends.
  const bool segmentAhead = c.ExpandSegmentAhead(&pipeline);
  struct SegmentAheadEnd {
    Container& c;
    ~SegmentAheadEnd() { c.ExpandSegmentAhead(nullptr); }
  } segmentAheadEnd{c};
  // The movie's blocks are allocated ahead up to a few times the
  // container's bytes: a container that claims far more than it holds
  // takes no more of the disk before its damage shows.
  const uint64_t allocate = c.size() <= UINT64_MAX / kAllocateRatio ? c.size() * kAllocateRatio : UINT64_MAX;
  hostkit::MovieWriter file(fd, plan.order(), plan.fileSize(), {&pipeline, threads.fillers, allocate},
                            std::move(progress));
  file.WriteHead(static_cast<uint64_t>(plan.last()) + 1);
  const std::vector<RebuiltChunk>& held = plan.chunks();
  auto next = held.begin();
  for (int32_t i = 3; i <= plan.last(); ++i) {
    const bool in = next != held.end() && next->index == i;
    file.WriteMapEntry(in ? hostkit::MemoryMapEntry{next->tag, next->size(), next->offset, 0}
                          : hostkit::MemoryMapEntry{hostkit::kTagFree, 0, 0, hostkit::kMemoryMapFlagUnused});
    if (in) ++next;
  }
  // The read-ahead leaves a worker to the writing and the checks.
  // It fills while the segment is read, beside the segment's parts.
  // Its budget is what the model leaves beside the segment's parts and the
  // writer's staging of the segment's chunks.
  const uint64_t segmentParts = segmentAhead ? kSegmentAhead : 0;
  const MapEntry* segment = c.Find(kSegmentIndex);
  const uint64_t staging = std::min<uint64_t>(kWriterStaging, segment != nullptr ? segment->uncompressedSize : 0);
  ReadAhead ahead(c, std::move(reads), &pipeline, pipeline.workers() > 1 ? pipeline.workers() - 1 : 1,
                  ReadAheadRoom(kReadAheadBudget - segmentParts, pipeline.workers() + threads.fillers,
                                segmentParts + staging + kWriterSteps));
  WholeChunkCheck wholeCheck(check, &pipeline);
  const auto ended = [&](size_t k, std::string why) {
    // Damage found by a check job in an earlier chunk is named first, as it
    // would be were it checked on this thread; a failed write before all,
    // as when every write is made before the next read.
    if (std::string earlier = wholeCheck.FirstDamage(k); !earlier.empty()) why = std::move(earlier);
    file.WriteStaged(UINT64_MAX);
    ExpandResult r;
    r.writeError = file.Settle();
    if (r.writeError == 0) r.damage = std::move(why);
    return r;
  };
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& step = steps[k];
    const RebuiltChunk* h = step.chunk;
    if (wholeCheck.failed()) return ended(k, "");
    std::string why;
    if (h != nullptr && ReadWhole(h->tag)) {
      why = file.StageChunk(Placed(*h), [&](uint64_t at, uint8_t* dest, size_t n) {
        return h->bytes->Read(at, dest, n) == tav::kOk ? std::string() : h->bytes->lastError();
      });
    } else {
      std::unique_ptr<ChunkReader> reader;
      Placement where{};
      const Status s = ahead.Open(step.entry->index, &reader, &where);
      const bool looked = check.LooksInto(*step.entry);
      // A chunk of the initial load segment is staged, one of the data
      // area written after the staged ones before it.
      const bool staged = h != nullptr && where != Placement::kDataArea;
      if (s && h != nullptr && !staged) file.WriteStaged(h->offset);
      if (!s) {
        why = s.message;
      } else if (h == nullptr) {
        why = DamageIn(check.Read(*step.entry, *reader, {}));
      } else if (looked && reader->held() == nullptr) {
        why = WriteChecking(file, check, *step.entry, *h, *reader);
      } else {
        // Held whole, it is checked where it is, beside its writing, and
        // written from where it is when it is large.
        std::shared_ptr<ChunkReader> shared = std::move(reader);
        if (looked) wholeCheck.Add(k, *step.entry, shared);
        const auto read = [&](uint64_t, uint8_t* dest, size_t n) {
          const Status r = shared->Read(dest, n);
          return r.ok() ? std::string() : r.message;
        };
        if (staged) {
          why = file.StageChunk(Placed(*h), read);
        } else if (shared->held() != nullptr && h->size() >= hostkit::MovieWriter::kDirectWrite) {
          file.WriteChunk(Placed(*h), shared->held(), shared);
        } else {
          why = file.WriteChunk(Placed(*h), read);
        }
      }
    }
    if (!why.empty()) return ended(k, std::move(why));
    if (const int error = file.writeError(); error != 0) return ExpandResult{error, ""};
  }
  // Every check is done before the movie is said to be written.
  if (std::string why = wholeCheck.FirstDamage(steps.size()); !why.empty()) return ended(steps.size(), std::move(why));
  return ExpandResult{file.Finish(), ""};
}

}  // namespace container
