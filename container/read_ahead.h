// Chunks of a container expanded ahead of their reader on worker threads.
//
// The caller names, up front, the chunks it will open and in what order;
// workers read and expand them in that order, while the caller's thread
// takes them one after the other. What is in flight (stored bytes read,
// expanded bytes made and not yet let go by their reader) stays within a
// budget, so memory is bounded whatever the container's size. A chunk in
// the data area whose sizes are both at most kWholeChunkLimit is expanded
// whole; a larger one in parts of 1 MiB, taken as they come. Every other
// chunk, and every one whose expansion failed for any reason, is read on
// the caller's thread as Container::OpenChunk reads it (from where the
// parts ended), so a damaged chunk is reported with the very message, and
// at the very byte, that the reader on one thread gives.
//
// Small chunks one after another go to a worker as one job, and are handed
// to the caller's thread together, so that what a chunk costs that thread
// is little more than taking it. A caller that compares the chunks with
// bytes of its own may give them: a worker then compares each chunk it
// expands whole, and reads ahead the bytes of a chunk it does not expand.
//
// The jobs run on a hostkit::Pipeline of the threads asked for less the
// caller's own. A job that fails for any reason (a read, an allocation)
// hands its chunks back as not made, and the caller's thread reads them as
// OpenChunk does. With no worker to be had every chunk is opened when asked
// for: the job of a long chunk waits for its reader to take its parts, so
// it never runs on the reader's own thread.
//
// Threads: every method on one thread, the reader's; the jobs on workers,
// or a job of whole chunks on the reader's thread when it waits for one no
// worker has started, or while it waits for another (the pipeline's
// HelpOther). The job of a long chunk runs only on a worker.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "container/container.h"
#include "hostkit/files/byte_source.h"
#include "hostkit/threads/pipeline.h"

namespace container {

namespace detail {
struct AheadEntry;
struct AheadShared;
}  // namespace detail

// The stored and expanded bytes that may be in flight at once, at most.
inline constexpr uint64_t kReadAheadBudget = 24u << 20;
// The resident memory a reader of containers (expand, verify, test) keeps
// within in all, whatever the container and the threads: its read-ahead
// gets what the rest of the process does not hold already.
inline constexpr uint64_t kReaderMemory = 64u << 20;
// The least budget a read-ahead is given, however much the rest holds: a
// base and a share per worker, up to kLeastReadAhead; less leaves the
// workers waiting for room, and the run much slower.
inline constexpr uint64_t kLeastReadAhead = 16u << 20;
inline constexpr uint64_t kLeastBase = 2u << 20;
inline constexpr uint64_t kLeastPerWorker = 1u << 20;
// What a worker thread holds of its own beside the budget: the touched
// part of its stack, an inflate state and its window, a step of the
// expected bytes, its share of the allocator.
inline constexpr uint64_t kPerWorker = 320u << 10;
// The budget of a read-ahead started now with `workers` workers:
// kReaderMemory less the process's resident bytes, `reserved` bytes it is
// about to take besides, and kPerWorker for each worker; at least the
// least budget for that many workers, at most `most`. `most` where the resident bytes cannot
// be read.
uint64_t ReadAheadRoom(uint64_t most, unsigned workers, uint64_t reserved = 0);
// The largest chunk expanded whole, by either of its sizes; a larger one is
// expanded by a worker in parts of 1 MiB, taken as they come.
inline constexpr uint64_t kWholeChunkLimit = 4u << 20;

// The bytes to compare chunk `index` with, or null; asked for on the
// caller's thread as the chunk is planned.
using ExpectedBytes = std::function<const hostkit::ByteSource*(int32_t index)>;
// Whether the caller needs only the verdict of chunk `index` against its
// expected bytes (ChunkReader::Compared), not the chunk's bytes: a worker
// that compared them lets them go at once, and the reader expands the chunk
// again should they be asked for. Asked for on the caller's thread as the
// chunk is planned.
using VerdictOnly = std::function<bool(int32_t index)>;

class ReadAhead {
 public:
  // `threads`: in all, the caller's included; 0 for every core, 1 for no
  // worker (each chunk is opened as it is asked for, as OpenChunk opens it). The container must outlive this; the
  // workers read it only through ByteSource::ReadShared, and where its
  // source cannot be read so, the stored bytes are read on the caller's
  // thread and only expanded on a worker. No worker is started until a chunk
  // of `order` can be expanded ahead.
  //
  // `expected`, when given, gives for each chunk of `order` the bytes to
  // compare it with (or null), read only through ReadShared: a worker that
  // expands a chunk whole compares them too, and the reader tells where
  // they first differ (ChunkReader::Compared); for a chunk opened when asked
  // for, a worker reads them ahead (expected()). They must outlive this and
  // its readers.
  ReadAhead(Container& container, std::vector<int32_t> order, unsigned threads, uint64_t budget = kReadAheadBudget,
            ExpectedBytes expected = {}, VerdictOnly verdictOnly = {});
  // The same on `pipeline`, shared with other work (it must outlive this),
  // with at most `maxJobs` of its jobs posted and not ended at once, so the
  // rest of the pipeline's work gets workers too; the job of the chunk asked
  // for is posted whatever that count.
  ReadAhead(Container& container, std::vector<int32_t> order, hostkit::Pipeline* pipeline, unsigned maxJobs,
            uint64_t budget = kReadAheadBudget, ExpectedBytes expected = {}, VerdictOnly verdictOnly = {});
  // Stops the jobs, cancels those no worker started and waits for the
  // rest: none outlives this.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // A reader of chunk `index`, as OpenChunk gives it and with the same
  // bytes and failures. The chunks of the order before `index` that were
  // not asked for are dropped; an index outside the order, or asked for
  // again, is opened as OpenChunk opens it. A reader must be read to its end
  // or let go before the next chunk is opened: the worker of a large chunk
  // waits for its reader.
  Status Open(int32_t index, std::unique_ptr<ChunkReader>* reader, Placement* placement = nullptr);
  // The `expected` bytes of the chunk opened last, all of them, when a
  // worker read them ahead for a chunk that is not expanded ahead; else
  // null. Valid until the next Open.
  const uint8_t* expected() const;
  // The bytes counted in flight now, against the budget: those the workers
  // and the readers hold, and those the chunks planned will take. None once
  // every chunk planned has been read and its reader let go.
  uint64_t inFlight() const;

 private:
  using Entry = detail::AheadEntry;
  // Plans chunks of the order while the budget allows (at least one).
  void Fill();
  std::shared_ptr<Entry> Plan(size_t position) const;
  // `entry`, opened when asked for, with its expected bytes read ahead when
  // there are any.
  std::shared_ptr<Entry> Fetch(size_t position, std::shared_ptr<Entry> entry) const;
  void Start(const std::shared_ptr<Entry>& entry);
  // Whole chunks expanded one after the other by one worker.
  void StartBatch(std::vector<std::shared_ptr<Entry>> batch);
  void FlushBatch();
  // The workers, started on first use; false when none could start.
  bool EnsurePool();
  void Unplan(Entry& entry);
  // Posts `job` for `entries` once fewer than maxJobs_ are in flight; for
  // any waiter to run unless it `waits` for its reader (a long chunk's).
  void Enqueue(hostkit::Pipeline::Job job, std::vector<std::shared_ptr<Entry>> entries, bool waits);
  // Posts the jobs waiting while the count allows, or until `entry` has its
  // job when given.
  void PostWaiting(const Entry* entry = nullptr);
  void Init(uint64_t budget);
  void MakePositions();

  Container& container_;
  std::vector<int32_t> order_;
  ExpectedBytes expected_;   // or empty
  VerdictOnly verdictOnly_;  // or empty
  // (index, its first position in order_), ascending by index, once needed.
  std::vector<std::pair<int32_t, uint32_t>> positions_;
  bool namedTwice_ = false;  // an index is named more than once in order_
  unsigned threads_;
  bool ahead_ = false;                          // threads other than the caller's may be used
  bool sharedReads_ = false;                    // the container's source allows ReadShared
  bool noWorkers_ = false;                      // none could be started: every chunk is opened when asked for
  size_t next_ = 0;                             // the position of the next chunk to hand out
  size_t planned_ = 0;                          // the position of the next chunk to plan
  std::deque<std::shared_ptr<Entry>> entries_;  // positions [next_, planned_)
  std::shared_ptr<Entry> fetched_;              // the last one opened, while it holds its expected bytes
  std::shared_ptr<Entry> pending_;              // of position planned_, when the budget had no room for it
  std::vector<std::shared_ptr<Entry>> batch_;   // small chunks gathered for one job, from position batchStart_
  size_t batchStart_ = 0;
  uint64_t batchBytes_ = 0;
  struct Waiting {
    hostkit::Pipeline::Job job;
    std::vector<std::shared_ptr<Entry>> entries;
    hostkit::Pipeline::Helpers helpers;
  };
  std::deque<Waiting> waiting_;        // jobs made, not posted yet (the count was full)
  std::vector<uint64_t> posted_;       // the numbers of the jobs posted
  hostkit::Pipeline* pipe_ = nullptr;  // the shared pipeline, or pool_
  unsigned maxJobs_ = UINT32_MAX;
  std::shared_ptr<detail::AheadShared> shared_;
  std::unique_ptr<hostkit::Pipeline> pool_;  // last: its end waits for running jobs
};

}  // namespace container
