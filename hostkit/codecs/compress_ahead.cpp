#include "hostkit/codecs/compress_ahead.h"

#include <algorithm>
#include <new>

namespace hostkit {

// What one worker makes: a whole piece or one segment of a longer one. The
// fields after `dropped` are guarded by the engine's mutex.
struct CompressAhead::Job {
  std::shared_ptr<const ByteSource> source;
  uint64_t offset = 0;
  size_t length = 0;
  bool whole = false;
  bool last = false;
  std::atomic<bool> dropped{false};
  bool queued = false;
  bool done = false;
  bool ok = false;
  Segment result;
};

namespace {

size_t SegmentsOf(uint64_t size) {
  return size <= kSegmentSize ? 1 : static_cast<size_t>((size + kSegmentSize - 1) / kSegmentSize);
}

}  // namespace

CompressAhead::CompressAhead(WorkerPool& pool, int level, const std::atomic<int>& cancel)
    : pool_(pool), level_(level), cancel_(cancel), shared_(std::make_shared<Shared>()) {}

CompressAhead::~CompressAhead() { Reset(); }

void CompressAhead::Reset() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  DropBeforeLocked(plan_.size());
  plan_.clear();
  positions_.clear();
  taken_ = submitted_ = held_ = 0;
}

void CompressAhead::Plan(std::vector<std::shared_ptr<const ByteSource>> order) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  DropBeforeLocked(plan_.size());
  plan_.clear();
  positions_.clear();
  taken_ = submitted_ = held_ = 0;
  plan_.reserve(order.size());
  positions_.reserve(order.size());
  for (auto& source : order) {
    if (source == nullptr || source->size() == 0) continue;
    positions_.emplace(source.get(), plan_.size());
    plan_.push_back(Entry{std::move(source), {}, 0});
  }
  SubmitLocked();
}

void CompressAhead::DropBeforeLocked(size_t position) {
  for (size_t p = taken_; p < position && p < plan_.size(); ++p) {
    for (std::shared_ptr<Job>& job : plan_[p].jobs) {
      if (job == nullptr) continue;
      job->dropped = true;
      if (job->queued) held_ -= job->length;
      job.reset();
    }
    plan_[p].jobs.clear();
    plan_[p].source.reset();
  }
  taken_ = std::max(taken_, position);
  submitted_ = std::max(submitted_, taken_);
}

void CompressAhead::SubmitLocked() {
  while (submitted_ < plan_.size() && held_ < kBudget) {
    Entry& e = plan_[submitted_];
    const uint64_t size = e.source->size();
    if (e.jobs.empty()) {
      const size_t n = SegmentsOf(size);
      e.jobs.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        auto job = std::make_shared<Job>();
        job->source = e.source;
        job->offset = uint64_t{i} * kSegmentSize;
        job->length = static_cast<size_t>(std::min<uint64_t>(kSegmentSize, size - job->offset));
        job->whole = n == 1;
        job->last = i + 1 == n;
        e.jobs.push_back(std::move(job));
      }
    }
    while (e.next < e.jobs.size() && held_ < kBudget) Queue(e.jobs[e.next++]);
    if (e.next < e.jobs.size()) break;
    ++submitted_;
  }
}

void CompressAhead::Queue(const std::shared_ptr<Job>& job) {
  job->queued = true;
  held_ += job->length;
  pool_.Submit([job, shared = shared_, level = level_, &cancel = cancel_] {
    const bool ok = !job->dropped && cancel.load() == 0 && Make(*job, level);
    std::lock_guard<std::mutex> lock(shared->mutex);
    job->done = true;
    job->ok = ok;
    shared->done.notify_all();
  });
}

bool CompressAhead::Make(Job& job, int level) {
  thread_local std::vector<uint8_t> input;
  try {
    if (input.size() < job.length) input.resize(kSegmentSize);
    if (job.source->ReadShared(job.offset, input.data(), job.length) != tav::kOk) return false;
    if (job.whole) {
      CompressWhole(input.data(), job.length, level, &job.result.bytes);
      job.result.inputSize = job.length;
    } else {
      CompressSegment(input.data(), job.length, level, job.last, &job.result);
    }
    return true;
  } catch (...) {
    // Only allocation throws; the caller makes the piece itself.
    return false;
  }
}

bool CompressAhead::Find(const ByteSource* source, Piece* piece) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  size_t best = plan_.size();
  const auto [first, last] = positions_.equal_range(source);
  for (auto it = first; it != last; ++it) {
    if (it->second >= taken_) best = std::min(best, it->second);
  }
  if (best == plan_.size()) return false;
  DropBeforeLocked(best);
  SubmitLocked();
  piece->owner_ = this;
  piece->position_ = best;
  piece->segments_ = SegmentsOf(source->size());
  piece->whole_ = piece->segments_ == 1;
  return true;
}

bool CompressAhead::Piece::Take(size_t i, Segment* out) {
  CompressAhead& a = *owner_;
  std::unique_lock<std::mutex> lock(a.shared_->mutex);
  if (position_ < a.taken_ || position_ >= a.plan_.size() || i >= a.plan_[position_].jobs.size()) return false;
  Entry& e = a.plan_[position_];
  const std::shared_ptr<Job> job = e.jobs[i];
  if (job == nullptr) return false;
  // Later jobs wait for the budget; this one is needed now.
  if (!job->queued) {
    e.next = std::max(e.next, i + 1);
    a.Queue(job);
  }
  a.shared_->done.wait(lock, [&] { return job->done; });
  const bool ok = job->ok;
  if (ok) *out = std::move(job->result);
  a.held_ -= job->length;
  job->queued = false;
  e.jobs[i].reset();
  if (i + 1 == segments_) {
    e.source.reset();
    e.jobs.clear();
    a.taken_ = std::max(a.taken_, position_ + 1);
    a.submitted_ = std::max(a.submitted_, a.taken_);
  }
  a.SubmitLocked();
  return ok;
}

}  // namespace hostkit
