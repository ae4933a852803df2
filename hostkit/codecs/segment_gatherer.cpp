#include "hostkit/codecs/segment_gatherer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "hostkit/codecs/compressor_base.h"
#include "hostkit/codecs/compressors.h"
#include "hostkit/memory/accounting.h"
#include "hostkit/threads/pipeline.h"

namespace hostkit {

tav::Result ReadUpTo(tav::ITavStream* input, uint8_t* to, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    uint32_t count = 0;
    const tav::Result r = input->Read(to + *got, static_cast<uint32_t>(n - *got), &count);
    if (r != tav::kOk && r != tav::kErrEndOfStream) return r;
    *got += count;
    if (count == 0) break;
  }
  return tav::kOk;
}

// A segment compressed on a worker; when the worker fails it, the gatherer
// compresses it itself from `data`, which the worker lets go once it has
// made the segment.
struct SegmentGatherer::Job {
  Buffer data;
  size_t n = 0;
  bool last = false;
  uint64_t number = 0;  // in the pipeline; 0 when it was not posted
  // Under `mutex` until `done`.
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  bool ok = false;
  Segment result;
};

namespace {

// Never zero-filled, since every byte used is read first.
std::unique_ptr<uint8_t[]> NewBuffer() { return std::unique_ptr<uint8_t[]>(new uint8_t[kSegmentSize + 1]); }

}  // namespace

SegmentGatherer::SegmentGatherer(int level, bool probe, Pipeline* pool, const std::atomic<int>& cancel)
    : level_(level), probe_(probe), pool_(pool), cancel_(cancel) {}

SegmentGatherer::~SegmentGatherer() = default;

uint8_t* SegmentGatherer::Room() {
  if (buffer_ == nullptr) buffer_ = NewBuffer();
  return buffer_.get();
}

tav::Result SegmentGatherer::Gather(tav::ITavStream* input, tav::ITavStream* output) {
  uint8_t* buffer = Room();
  size_t got = 0;
  const size_t room = std::min<size_t>(kCompressorBlockSize, kSegmentSize + 1 - filled_);
  if (const tav::Result r = ReadUpTo(input, buffer + filled_, room, &got); r != tav::kOk) return r;
  filled_ += got;
  if (filled_ == kSegmentSize + 1) {
    if (segments_ == 0) {
      std::vector<uint8_t> header;
      AppendZlibHeader(level_, &header);
      if (const tav::Result r = CompressorBase::WriteAll(output, header.data(), header.size()); r != tav::kOk) {
        return r;
      }
    }
    Buffer next = NewBuffer();
    next[0] = buffer_[kSegmentSize];
    Submit(std::move(buffer_), kSegmentSize, false);
    buffer_ = std::move(next);
    filled_ = 1;
    if (const tav::Result r = WriteSegments(output, MaxPending()); r != tav::kOk) return r;
  }
  return got == 0 ? tav::kErrCompressDone : tav::kOk;
}

void SegmentGatherer::PackWhole(std::vector<uint8_t>* packed) const {
  CompressWhole(buffer_.get(), filled_, level_, packed, probe_);
}

tav::Result SegmentGatherer::FinishSegments(tav::ITavStream* output) {
  Submit(std::move(buffer_), filled_, true);
  filled_ = 0;
  if (const tav::Result r = WriteSegments(output, 0); r != tav::kOk) return r;
  std::vector<uint8_t> trailer;
  AppendZlibTrailer(adler_, &trailer);
  return CompressorBase::WriteAll(output, trailer.data(), trailer.size());
}

void SegmentGatherer::Reset() {
  pending_.clear();
  filled_ = 0;
  segments_ = 0;
  written_ = 0;
  adler_ = 1;
}

void SegmentGatherer::Submit(Buffer data, size_t n, bool last) {
  ++segments_;
  auto job = std::make_shared<Job>();
  job->data = std::move(data);
  job->n = n;
  job->last = last;
  pending_.push_back(job);
  if (pool_ == nullptr) return;  // made when it is written
  job->number = pool_->Post([job, level = level_, probe = probe_](Pipeline::Call call) {
    bool ok = false;
    if (call == Pipeline::Call::kRun) {
      WorkerFaults::Allocating();
      CompressSegment(job->data.get(), job->n, level, job->last, &job->result, probe);
      job->data.reset();  // needed again only when the job fails
      ok = true;
    }
    const std::lock_guard<std::mutex> lock(job->mutex);
    job->ok = ok;
    job->done = true;
    job->ready.notify_one();
  });
}

// Enough segments at once to keep the workers busy, few enough that a long
// input is never held whole.
size_t SegmentGatherer::MaxPending() const {
  return pool_ != nullptr ? std::min<size_t>(2 * size_t{pool_->workers()}, 16) : 0;
}

// Writes segments in order, waiting for them, until at most `keep` are
// pending. A segment no worker has started is made here, and so is one a
// worker failed.
tav::Result SegmentGatherer::WriteSegments(tav::ITavStream* output, size_t keep) {
  while (pending_.size() > keep) {
    const std::shared_ptr<Job> job = pending_.front();
    if (job->number != 0) {
      pool_->Help(job->number);
      std::unique_lock<std::mutex> lock(job->mutex);
      while (!job->done) {
        if (cancel_.load() != 0) return tav::kErrCancelled;
        job->ready.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
    if (!job->ok) CompressSegment(job->data.get(), job->n, level_, job->last, &job->result, probe_);
    pending_.pop_front();
    if (const tav::Result r = WriteSegment(output, job->result); r != tav::kOk) return r;
  }
  return tav::kOk;
}

tav::Result SegmentGatherer::WriteSegment(tav::ITavStream* output, const Segment& s) {
  adler_ = written_ == 0 ? s.adler : CombineAdler(adler_, s.adler, s.inputSize);
  ++written_;
  return CompressorBase::WriteAll(output, s.bytes.data(), s.bytes.size());
}

}  // namespace hostkit
