#include "hostkit/codecs/compress_ahead.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>

#include "hostkit/memory/accounting.h"
#include "hostkit/threads/phase_account.h"

namespace hostkit {

namespace {

// A job of small pieces takes them until it holds this many bytes or pieces.
// Each job queued may wake a worker, at a cost to the thread that queues it,
// which is the one that writes: jobs of tiny pieces are taken large.
constexpr size_t kBatchBytes = 256 * 1024;
constexpr size_t kBatchPieces = 256;
// A worker keeps a buffer of this size for the small pieces it reads; the
// engine keeps at most kSharedBuffers free ones of a stretch's size.
constexpr size_t kKeptInput = 128 * 1024;
constexpr size_t kSharedBuffers = 4;

size_t StretchesOf(uint64_t size) {
  return size <= kStretchSize ? 1 : static_cast<size_t>((size + kStretchSize - 1) / kStretchSize);
}

// Sorts a plan's positions by (source, position). A plan is mostly a few
// runs already in order (the first pieces in index order, the members'
// chunks in theirs, their sources made in that order): those are merged in
// linear time, and anything more mixed is sorted.
template <class Less>
void SortPositions(std::vector<uint32_t>& positions, Less less) {
  constexpr size_t kMergedRuns = 16;
  std::vector<size_t> starts = {0};
  for (size_t i = 1; i < positions.size() && starts.size() <= kMergedRuns; ++i) {
    if (less(positions[i], positions[i - 1])) starts.push_back(i);
  }
  if (starts.size() > kMergedRuns) {
    std::sort(positions.begin(), positions.end(), less);
    return;
  }
  starts.push_back(positions.size());
  // Neighbouring runs merged pairwise until one is left.
  while (starts.size() > 2) {
    std::vector<size_t> merged;
    for (size_t r = 0; r + 2 < starts.size(); r += 2) {
      std::inplace_merge(positions.begin() + static_cast<ptrdiff_t>(starts[r]),
                         positions.begin() + static_cast<ptrdiff_t>(starts[r + 1]),
                         positions.begin() + static_cast<ptrdiff_t>(starts[r + 2]), less);
      merged.push_back(starts[r]);
    }
    if ((starts.size() - 1) % 2 == 1) merged.push_back(starts[starts.size() - 2]);
    merged.push_back(positions.size());
    starts = std::move(merged);
  }
}

}  // namespace

// What one worker makes: whole small pieces, or one stretch of a longer one.
// `dropped` is read by the worker; the rest after it is guarded by the
// engine's mutex, but for what the worker makes before it says `done`.
struct CompressAhead::Job {
  struct Part {
    const ByteSource* source = nullptr;
    uint64_t offset = 0;
    size_t length = 0;
    bool whole = false;
    bool last = false;
    bool ok = false;
    bool taken = false;  // taken or dropped
    size_t counted = 0;  // in the budget while queued and not taken
    Stretch result;
  };
  std::vector<Part> parts;
  std::shared_ptr<const void> keep;  // what the sources belong to, while a worker may read them
  size_t partsTaken = 0;             // of `parts`, taken or dropped
  std::atomic<bool> dropped{false};
  bool queued = false;
  uint64_t number = 0;  // in the pipeline, once queued
  bool early = false;   // queued before the plan was closed
  bool done = false;
};

CompressAhead::CompressAhead(Pipeline& pool, int level, const std::atomic<int>& cancel)
    : pool_(pool),
      level_(level),
      cancel_(cancel),
      budget_(BudgetFor(pool.workers())),
      earlyBudget_(EarlyBudgetFor(pool.workers())),
      shared_(std::make_shared<Shared>()) {
  // Giving a buffer back then never allocates.
  shared_->buffers.reserve(kSharedBuffers);
}

CompressAhead::~CompressAhead() { Reset(); }

void CompressAhead::ClearLocked() {
  DropBeforeLocked(plan_.size());
  // Their memory goes too: a plan is as long as the movie.
  std::vector<Entry>().swap(plan_);
  std::vector<uint32_t>().swap(positions_);
  keep_.reset();
  open_ = false;
  taking_ = false;
  taken_ = submitted_ = 0;
  shared_->held = shared_->heldEarly = 0;
  scan_ = Scan{};
}

void CompressAhead::Reset() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  ClearLocked();
}

void CompressAhead::Open(std::shared_ptr<const void> keep) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  ClearLocked();
  keep_ = std::move(keep);
  open_ = true;
  phases::Mark("plan opened");
  passedOver_ = 0;
}

void CompressAhead::Append(const ByteSource* source) {
  if (source == nullptr || source->size() == 0) return;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (!open_) return;
  plan_.push_back(Entry{source, {}});
  SubmitLocked();
}

void CompressAhead::Append(const std::vector<const ByteSource*>& sources) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (!open_) return;
  for (const ByteSource* source : sources) {
    if (source != nullptr && source->size() != 0) plan_.push_back(Entry{source, {}});
  }
  SubmitLocked();
}

void CompressAhead::Close(const std::vector<const ByteSource*>& first) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (!open_) return;
  open_ = false;
  phases::Mark("plan closed");
  try {
    // The first pieces go in front of the appended ones.
    const size_t appended = plan_.size();
    size_t count = appended;
    for (const ByteSource* source : first) count += source != nullptr && source->size() != 0 ? 1 : 0;
    // Positions are 32-bit: a movie has fewer chunks.
    if (count > UINT32_MAX) throw std::length_error("a plan of more than 2^32 - 1 pieces");
    if (count > appended) {
      plan_.resize(count);
      std::move_backward(plan_.begin(), plan_.begin() + static_cast<ptrdiff_t>(appended), plan_.end());
      size_t p = 0;
      for (const ByteSource* source : first) {
        if (source != nullptr && source->size() != 0) plan_[p++] = Entry{source, {}};
      }
    }
  } catch (...) {
    // No plan rather than half of one: every piece is made by its caller.
    ClearLocked();
    throw;
  }
  taken_ = submitted_ = 0;
  SubmitLocked();
}

// Drops a part: its bytes leave the budget, and a job whose every part is
// dropped is skipped if it has not run yet.
void CompressAhead::DropPart(JobPart& jobPart) {
  Job& job = *jobPart.job;
  auto& part = job.parts[jobPart.part];
  if (!part.taken) {
    if (job.queued) (job.early ? shared_->heldEarly : shared_->held) -= part.counted;
    part.counted = 0;
    part.taken = true;
    ++job.partsTaken;
  }
  // A worker may still be making it; what it makes goes with the job.
  if (job.done) part.result = {};
  if (job.partsTaken == job.parts.size()) job.dropped = true;
  jobPart.job.reset();
}

void CompressAhead::DropBeforeLocked(size_t position) {
  for (size_t p = taken_; p < position && p < plan_.size(); ++p) {
    ++passedOver_;
    for (JobPart& jobPart : plan_[p].jobParts) {
      if (jobPart.job != nullptr) DropPart(jobPart);
    }
    plan_[p].jobParts.clear();
  }
  taken_ = std::max(taken_, position);
  submitted_ = std::max(submitted_, taken_);
}

void CompressAhead::MakeJobParts(Entry& e) {
  const uint64_t size = e.source->size();
  const size_t n = StretchesOf(size);
  e.jobParts.Reset(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    auto job = std::make_shared<Job>();
    job->keep = keep_;
    Job::Part part;
    part.source = e.source;
    part.offset = uint64_t{i} * kStretchSize;
    part.length = static_cast<size_t>(std::min<uint64_t>(kStretchSize, size - part.offset));
    part.whole = n == 1;
    part.last = i + 1 == n;
    job->parts.push_back(std::move(part));
    e.jobParts[i] = JobPart{std::move(job), 0};
  }
}

void CompressAhead::SubmitLocked() {
  while (submitted_ < plan_.size() && HasRoomLocked()) {
    Entry& e = plan_[submitted_];
    if (e.Queued()) {
      ++submitted_;  // queued before the plan was closed
      continue;
    }
    if (e.source->size() <= kStretchSize) {
      if (!SubmitBatchLocked()) break;
      continue;
    }
    if (e.jobParts.empty()) MakeJobParts(e);
    while (e.jobParts.next() < e.jobParts.size() && HasRoomLocked() && Queue(e.jobParts[e.jobParts.next()].job))
      e.jobParts.SetNext(e.jobParts.next() + 1);
    if (e.jobParts.next() < e.jobParts.size()) break;
    ++submitted_;
  }
}

bool CompressAhead::SubmitBatchLocked() {
  if (open_) {
    // While pieces are still being appended, a batch waits until it is full.
    // What the last look saw from the same first entry still holds (the
    // plan only grows at its end meanwhile): the look goes on from there.
    Scan& scan = scan_;
    if (scan.from != submitted_ || scan.to < submitted_) scan = Scan{submitted_, submitted_};
    for (; !scan.stopped && scan.to < plan_.size() && scan.pieces < kBatchPieces && scan.bytes < kBatchBytes;
         ++scan.to) {
      const Entry& e = plan_[scan.to];
      if (e.Queued()) continue;
      const uint64_t size = e.source->size();
      if (size > kStretchSize) {
        scan.stopped = true;
        break;
      }
      ++scan.pieces;
      scan.bytes += static_cast<size_t>(size);
    }
    if (scan.pieces < kBatchPieces && scan.bytes < kBatchBytes) return false;
  }
  auto job = std::make_shared<Job>();
  job->keep = keep_;
  size_t bytes = 0;
  while (submitted_ < plan_.size() && job->parts.size() < kBatchPieces && bytes < kBatchBytes) {
    Entry& e = plan_[submitted_];
    if (e.Queued()) {
      ++submitted_;
      continue;
    }
    const uint64_t size = e.source->size();
    if (size > kStretchSize) break;
    Job::Part part;
    part.source = e.source;
    part.length = static_cast<size_t>(size);
    part.whole = true;
    part.last = true;
    e.jobParts.Reset(1);
    e.jobParts[0] = JobPart{job, job->parts.size()};
    e.jobParts.SetNext(1);
    job->parts.push_back(std::move(part));
    bytes += static_cast<size_t>(size);
    ++submitted_;
  }
  // Not taken by the pipeline: each piece's Take queues it again, or has
  // its caller make it.
  if (!job->parts.empty() && !Queue(job)) return false;
  return true;
}

bool CompressAhead::Queue(const std::shared_ptr<Job>& job) {
  // Posting never runs the job, so the engine's mutex, held here, is free
  // by the time the job takes it.
  const uint64_t number = pool_.Post(
      [job, shared = shared_, level = level_, &cancel = cancel_](Pipeline::Call call) {
        if (call == Pipeline::Call::kRun && !job->dropped && cancel.load() == 0) Make(*job, level, *shared);
        std::lock_guard<std::mutex> lock(shared->mutex);
        // A part made holds its result from now on, no longer its input.
        for (Job::Part& part : job->parts) {
          if (part.taken || !job->queued) continue;
          size_t& held = job->early ? shared->heldEarly : shared->held;
          held -= part.counted;
          part.counted = (part.ok ? part.result.bytes.allocated() : 0) + kPartCost;
          held += part.counted;
        }
        job->done = true;
        if (shared->waiting > 0) shared->done.notify_all();
      },
      Pipeline::Helpers::kAnyWaiter);
  if (number == 0) return false;
  job->number = number;
  job->queued = true;
  job->early = open_;
  for (Job::Part& part : job->parts) {
    part.counted = part.length + kPartCost;
    (open_ ? shared_->heldEarly : shared_->held) += part.counted;
  }
  return true;
}

void CompressAhead::Make(Job& job, int level, Shared& shared) {
  // Never zero-filled: every byte used is read first. Small pieces are read
  // into a buffer the thread keeps; a large one into a buffer of the shared
  // few (only some workers are on large pieces at a time), or one of its
  // own when none is free.
  thread_local std::unique_ptr<uint8_t[]> kept;
  for (Job::Part& part : job.parts) {
    std::unique_ptr<uint8_t[]> large;
    WorkerFaults::Allocating();
    if (part.length > kKeptInput) {
      {
        const std::lock_guard<std::mutex> lock(shared.buffersMutex);
        if (!shared.buffers.empty()) {
          large = std::move(shared.buffers.back());
          shared.buffers.pop_back();
        }
      }
      if (large == nullptr) large.reset(new uint8_t[kStretchSize]);
    } else if (kept == nullptr) {
      kept.reset(new uint8_t[kKeptInput]);
    }
    uint8_t* input = large != nullptr ? large.get() : kept.get();
    const auto giveBack = [&] {
      if (large == nullptr) return;
      const std::lock_guard<std::mutex> lock(shared.buffersMutex);
      if (shared.buffers.size() < kSharedBuffers) shared.buffers.push_back(std::move(large));
    };
    if (part.source->ReadShared(part.offset, input, part.length) != tav::kOk) {
      giveBack();
      continue;
    }
    // Only allocation throws, and the pipeline then fails the job: the
    // parts not made yet are made by their callers.
    if (part.whole) {
      CompressWhole(input, part.length, level, &part.result.bytes);
      part.result.inputSize = part.length;
    } else {
      CompressStretch(input, part.length, level, part.last, &part.result);
    }
    giveBack();
    part.ok = true;
  }
}

bool CompressAhead::IndexLocked() {
  if (positions_.size() == plan_.size()) return true;
  try {
    positions_.resize(plan_.size());
    for (size_t p = 0; p < plan_.size(); ++p) positions_[p] = static_cast<uint32_t>(p);
    SortPositions(positions_, [this](uint32_t a, uint32_t b) {
      const ByteSource* sa = plan_[a].source;
      const ByteSource* sb = plan_[b].source;
      return sa != sb ? std::less<const ByteSource*>()(sa, sb) : a < b;
    });
    return true;
  } catch (...) {
    // Only the pieces asked for out of turn are the poorer for it: their
    // callers make them.
    std::vector<uint32_t>().swap(positions_);
    return false;
  }
}

bool CompressAhead::Find(const ByteSource* source, Piece* piece) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (open_) return false;
  size_t best = plan_.size();
  if (taken_ < plan_.size() && plan_[taken_].source == source) {
    best = taken_;  // the next piece, as the caller mostly asks
  } else if (IndexLocked()) {
    // The source's first position not yet taken.
    const std::less<const ByteSource*> before;
    const auto it =
        std::lower_bound(positions_.begin(), positions_.end(), source, [&](uint32_t p, const ByteSource* s) {
          const ByteSource* at = plan_[p].source;
          return at != s ? before(at, s) : p < taken_;
        });
    if (it != positions_.end() && plan_[*it].source == source) best = *it;
  }
  if (best == plan_.size()) return false;
  if (!taking_) {
    phases::Mark("first piece found");
    taking_ = true;
  }
  DropBeforeLocked(best);
  SubmitLocked();
  // What the budget leaves out is needed now.
  Entry& e = plan_[best];
  if (e.jobParts.empty()) MakeJobParts(e);
  piece->owner_ = this;
  piece->position_ = best;
  piece->stretches_ = StretchesOf(source->size());
  piece->whole_ = piece->stretches_ == 1;
  return true;
}

bool CompressAhead::Piece::Take(size_t i, Stretch* out) {
  CompressAhead& a = *owner_;
  std::unique_lock<std::mutex> lock(a.shared_->mutex);
  if (position_ < a.taken_ || position_ >= a.plan_.size()) return false;
  Entry& e = a.plan_[position_];
  if (i >= e.jobParts.size() || e.jobParts[i].job == nullptr) return false;
  JobPart& jobPart = e.jobParts[i];
  const std::shared_ptr<Job> job = jobPart.job;
  // Later jobs wait for the budget; this one is needed now.
  if (!job->queued) {
    e.jobParts.SetNext(std::max(e.jobParts.next(), static_cast<uint32_t>(i + 1)));
    if (!a.Queue(job)) {
      a.Finish(*this, i);  // nothing made: the caller makes it
      return false;
    }
  }
  if (!job->done) {
    // Run here when no worker has started it, so the wait never depends
    // on a job that has not run; without the mutex, which the job takes.
    const uint64_t number = job->number;
    lock.unlock();
    a.pool_.Help(number);
    lock.lock();
  }
  ++a.shared_->waiting;
  // Cancelling is seen within a tick, whatever the worker is at. While a
  // worker makes this job, this thread makes later ones, without the
  // mutex, which they take.
  bool cancelled = false;
  while (!job->done && !(cancelled = a.cancel_.load() != 0)) {
    lock.unlock();
    const bool helped = a.pool_.HelpOther();
    lock.lock();
    if (!helped && !job->done) a.shared_->done.wait_for(lock, std::chrono::milliseconds(20));
  }
  --a.shared_->waiting;
  if (cancelled) return false;
  Job::Part& part = job->parts[jobPart.part];
  const bool ok = part.ok;
  if (ok) *out = std::move(part.result);
  a.Finish(*this, i);
  return ok;
}

void CompressAhead::Finish(const Piece& piece, size_t i) {
  Entry& e = plan_[piece.position_];
  DropPart(e.jobParts[i]);
  if (i + 1 == piece.stretches_) {
    e.jobParts.clear();
    taken_ = std::max(taken_, piece.position_ + 1);
    submitted_ = std::max(submitted_, taken_);
  }
  SubmitLocked();
}

}  // namespace hostkit
