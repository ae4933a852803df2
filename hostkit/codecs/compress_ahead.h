// Compressing ahead: while the module works on one thing, the host's workers
// compress the chunks it will ask for next.
//
// The module writes the chunks no member owns in index order, then the
// members' chunks in its load order. The movie access service builds the
// plan in two steps: while the module settles its load order, each member's
// chunks are appended as the module asks for them (Open, Append), and the
// workers start on them within a budget of their own; once the order is settled,
// Close puts the other chunks in front. The general compressor then asks for
// a chunk's piece by its source; a planned piece comes back as the stretches
// the workers made, in order, each waited for when it is not ready yet.
// Asking for a chunk further on in the plan drops what was made for the
// chunks skipped over; a chunk not in the plan, asked for before Close, or
// one whose bytes a worker could not read, is compressed by the caller
// itself. Either way the bytes are those of piece_codec.h, so the output
// never depends on which way a piece went.
//
// The workers hold at most a budget of input bytes that nobody has taken
// yet (each part counted with a fixed cost beside its bytes); the fault
// plan and the accounting are never touched off the calling thread. A job
// is counted (queued, in the budget) only once the pipeline has taken it,
// and a job that fails, for any reason, hands back "failed": the caller
// then compresses that piece itself.
//
// Threads: every method on the thread that drives the module; the jobs on
// the pipeline's workers, or on that thread when it helps with the one it
// waits for.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hostkit/codecs/piece_codec.h"
#include "hostkit/files/byte_source.h"
#include "hostkit/threads/pipeline.h"

namespace hostkit {

class CompressAhead {
 public:
  // Bytes held for the pieces made ahead that nobody has taken yet: for a
  // part queued and not made yet its input (what its result may take),
  // and for one made the bytes its result really holds, malloc's rounding
  // included, each with a fixed cost (kPartCost); those queued once the
  // plan is closed, and those queued before (which the chunks put in
  // front then do not wait for). Both grow with the workers, about a
  // stretch for each, which keeps them busy while the caller takes results
  // in order; more only holds results longer.
  static size_t BudgetFor(unsigned workers) {
    return std::clamp<size_t>((size_t{workers} + 2) * kStretchSize, 6 * kStretchSize, 16 * kStretchSize);
  }
  static size_t EarlyBudgetFor(unsigned workers) { return BudgetFor(workers) * 3 / 4; }

  CompressAhead(Pipeline& pool, int level, const std::atomic<int>& cancel);
  // Jobs still queued or running finish on their own and are dropped.
  ~CompressAhead();
  CompressAhead(const CompressAhead&) = delete;
  CompressAhead& operator=(const CompressAhead&) = delete;

  // Starts a new plan, dropping the old one; its first pieces are appended.
  // The plan holds its sources by address, 8 bytes a piece, and `keep`
  // (the movie they belong to) for as long as the plan or a job of it
  // lasts: every source given must live as long as `keep`, or as the
  // engine when `keep` is null.
  void Open(std::shared_ptr<const void> keep = nullptr);
  void Append(const ByteSource* source);
  // The same for several, in order, under one lock: for a caller that
  // gathers the pieces of many members before it hands them over.
  void Append(const std::vector<const ByteSource*>& sources);
  // The pieces that come before the appended ones; from now on the plan is
  // taken from.
  void Close(const std::vector<const ByteSource*>& first);
  // Drops the plan and everything made for it.
  void Reset();

  // One planned piece as the caller takes it: whole (one zlib stream) or in
  // stretches, to be wrapped in the zlib header and trailer.
  class Piece {
   public:
    bool whole() const { return whole_; }
    size_t stretches() const { return stretches_; }
    // Waits for stretch `i` (0 for a whole piece) and hands it over; false
    // when a worker could not make it or the run is cancelled (the caller
    // then compresses it itself, or stops).
    bool Take(size_t i, Stretch* out);

   private:
    friend class CompressAhead;
    CompressAhead* owner_ = nullptr;
    size_t position_ = 0;
    bool whole_ = false;
    size_t stretches_ = 0;
  };

  // The piece of `source` when it is planned from the current position on
  // and the plan is closed.
  bool Find(const ByteSource* source, Piece* piece);

  // Pieces of the plan since the last Open that nobody asked for: skipped
  // over by Find, or left when the plan was dropped. Each is work the
  // workers may have done in vain, so a run the host foresaw well leaves
  // none.
  size_t passedOver() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return passedOver_;
  }

 private:
  struct Job;
  // Where one stretch of an entry is made: a part of a job.
  struct JobPart {
    std::shared_ptr<Job> job;
    size_t part = 0;
  };
  // An entry's job parts, with their number and how many are queued, in one
  // block made only when the entry is first submitted (a small piece's one
  // part inside it): an entry not in flight costs one pointer.
  class JobParts {
   public:
    void Reset(uint32_t n) { block_.reset(n == 0 ? nullptr : new Block(n)); }
    void clear() { block_.reset(); }
    bool empty() const { return block_ == nullptr; }
    size_t size() const { return block_ != nullptr ? block_->size : 0; }
    JobPart& operator[](size_t i) { return begin()[i]; }
    JobPart* begin() { return block_ == nullptr ? nullptr : block_->size == 1 ? &block_->one : block_->many.get(); }
    JobPart* end() { return begin() + size(); }
    // Job parts before this are queued.
    uint32_t next() const { return block_ != nullptr ? block_->next : 0; }
    void SetNext(uint32_t n) { block_->next = n; }

   private:
    struct Block {
      explicit Block(uint32_t n) : size(n), many(n == 1 ? nullptr : new JobPart[n]) {}
      uint32_t size;
      uint32_t next = 0;
      std::unique_ptr<JobPart[]> many;
      JobPart one;
    };
    std::unique_ptr<Block> block_;
  };
  // 16 bytes: a plan of a million pieces is 16 MB, and its lookup 4 more.
  struct Entry {
    const ByteSource* source = nullptr;  // kept when taken: entries before taken_ are done
    JobParts jobParts;
    bool Queued() const { return !jobParts.empty() && jobParts.next() == jobParts.size(); }
  };
  // What a queued job still reaches after the engine is gone.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    int waiting = 0;  // callers waiting on `done`
    // Input buffers of a stretch's size, free for the next large piece: the
    // workers share a few rather than each keeping one.
    std::mutex buffersMutex;
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    // Under `mutex`: what the parts queued and not yet taken or dropped
    // hold in the budget (Job::Part::counted), of those queued once the
    // plan is closed and of those queued before.
    size_t held = 0;
    size_t heldEarly = 0;
  };

  void ClearLocked();
  void SubmitLocked();
  // Small pieces one after another go to one job, so that a job's fixed
  // cost stays small next to its work; false when it queued nothing.
  bool SubmitBatchLocked();
  void MakeJobParts(Entry& e);
  // Posts `job` and only then counts it; false, and nothing counted, when
  // the pipeline did not take it.
  bool Queue(const std::shared_ptr<Job>& job);
  void DropBeforeLocked(size_t position);
  // Builds positions_ once the plan is closed; false when there was no
  // memory for it.
  bool IndexLocked();
  // Each budget is a bound of its own: letting the later parts use what the
  // early ones left, until the caller takes its first piece, kept the
  // workers on while the initial load segment was built, but the results
  // then waited in memory (7 MiB more on a movie of large media chunks, for
  // no time).
  bool HasRoomLocked() const { return open_ ? shared_->heldEarly < earlyBudget_ : shared_->held < budget_; }
  // What a part holds beside its result, counted in the budget: for a
  // small piece about as much as its input again for its job part and its
  // share of the job, so that the budget bounds memory when a movie is a
  // million pieces of a hundred bytes.
  static constexpr size_t kPartCost = 512;
  // Reads and compresses on a worker; a part it could not read is not ok,
  // and one it could not make throws (the pipeline then fails the job).
  static void Make(Job& job, int level, Shared& shared);
  // A part leaves the budget; a job whose parts are all dropped is skipped
  // if it has not run yet.
  void DropPart(JobPart& jobPart);
  // Stretch `i` of `piece` is taken: its part leaves the budget, and the
  // plan moves on after the piece's last.
  void Finish(const Piece& piece, size_t i);

  Pipeline& pool_;
  const int level_;
  const std::atomic<int>& cancel_;
  const size_t budget_;
  const size_t earlyBudget_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const void> keep_;  // what the plan's sources belong to
  std::vector<Entry> plan_;
  // Every entry's position, sorted by (source, position): a source may be
  // planned more than once. Built on the first piece asked for out of turn,
  // which a run the host foresaw never asks: sorting a hundred thousand
  // pieces at Close was 5 ms on the caller, holding the mutex.
  std::vector<uint32_t> positions_;
  // How far SubmitBatchLocked has looked, while the plan is open, for a
  // full batch from entry `from` on: up to `to`, seeing `pieces` small ones
  // of `bytes`; `stopped` at a large one.
  struct Scan {
    size_t from = 0;
    size_t to = 0;
    size_t pieces = 0;
    size_t bytes = 0;
    bool stopped = false;
  };
  Scan scan_;
  bool open_ = false;
  bool taking_ = false;   // the caller has found a piece since Close
  size_t taken_ = 0;      // entries before this are taken or dropped
  size_t submitted_ = 0;  // entries before this are queued
  size_t passedOver_ = 0;
};

}  // namespace hostkit
