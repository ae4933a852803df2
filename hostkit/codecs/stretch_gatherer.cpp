#include "hostkit/codecs/stretch_gatherer.h"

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

// A stretch compressed on a worker; when the worker fails it, the gatherer
// compresses it itself from `data`, which the worker lets go once it has
// made the stretch.
struct StretchGatherer::Spares {
  std::mutex mutex;
  std::vector<Buffer> buffers;
  size_t kept = 0;  // at most this many wait here
  void Give(Buffer b) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (buffers.size() < kept) buffers.push_back(std::move(b));
  }
};

struct StretchGatherer::Job {
  Buffer data;
  std::shared_ptr<Spares> spares;
  size_t n = 0;
  bool last = false;
  uint64_t number = 0;  // in the pipeline; 0 when it was not posted
  // Under `mutex` until `done`.
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  bool ok = false;
  Stretch result;
};

StretchGatherer::StretchGatherer(int level, bool probe, Pipeline* pool, const std::atomic<int>& cancel)
    : level_(level), probe_(probe), pool_(pool), cancel_(cancel) {}

// Never zero-filled, since every byte used is read first.
StretchGatherer::Buffer StretchGatherer::NewBuffer() {
  if (spares_ != nullptr) {
    const std::lock_guard<std::mutex> lock(spares_->mutex);
    if (!spares_->buffers.empty()) {
      Buffer b = std::move(spares_->buffers.back());
      spares_->buffers.pop_back();
      return b;
    }
  }
  return Buffer(new uint8_t[kStretchSize + 1]);
}

StretchGatherer::~StretchGatherer() = default;

uint8_t* StretchGatherer::Room() {
  if (buffer_ == nullptr) buffer_ = NewBuffer();
  return buffer_.get();
}

tav::Result StretchGatherer::Gather(tav::ITavStream* input, tav::ITavStream* output) {
  uint8_t* buffer = Room();
  size_t got = 0;
  const size_t room = std::min<size_t>(kCompressorStep, kStretchSize + 1 - filled_);
  if (const tav::Result r = ReadUpTo(input, buffer + filled_, room, &got); r != tav::kOk) return r;
  filled_ += got;
  if (filled_ == kStretchSize + 1) {
    if (stretches_ == 0) {
      std::vector<uint8_t> header;
      AppendZlibHeader(level_, &header);
      if (const tav::Result r = CompressorBase::WriteAll(output, header.data(), header.size()); r != tav::kOk) {
        return r;
      }
    }
    Buffer next = NewBuffer();
    next[0] = buffer_[kStretchSize];
    Submit(std::move(buffer_), kStretchSize, false);
    buffer_ = std::move(next);
    filled_ = 1;
    if (const tav::Result r = WriteStretches(output, MaxPending()); r != tav::kOk) return r;
  }
  return got == 0 ? tav::kErrCompressDone : tav::kOk;
}

void StretchGatherer::PackWhole(std::vector<uint8_t>* packed) const {
  CompressWhole(buffer_.get(), filled_, level_, packed, probe_);
}

tav::Result StretchGatherer::FinishStretches(tav::ITavStream* output) {
  Submit(std::move(buffer_), filled_, true);
  filled_ = 0;
  if (const tav::Result r = WriteStretches(output, 0); r != tav::kOk) return r;
  std::vector<uint8_t> trailer;
  AppendZlibTrailer(adler_, &trailer);
  return CompressorBase::WriteAll(output, trailer.data(), trailer.size());
}

void StretchGatherer::Reset() {
  pending_.clear();
  filled_ = 0;
  stretches_ = 0;
  written_ = 0;
  adler_ = 1;
}

void StretchGatherer::Submit(Buffer data, size_t n, bool last) {
  ++stretches_;
  auto job = std::make_shared<Job>();
  job->data = std::move(data);
  job->n = n;
  job->last = last;
  pending_.push_back(job);
  if (pool_ == nullptr) return;  // made when it is written
  if (spares_ == nullptr) {
    spares_ = std::make_shared<Spares>();
    // The next stretch takes what the last one done gave back: a few
    // suffice, and more would only sit idle beside those in flight.
    spares_->kept = 2;
    spares_->buffers.reserve(spares_->kept);
  }
  job->spares = spares_;
  job->number = pool_->Post(
      [job, level = level_, probe = probe_](Pipeline::Call call) {
        bool ok = false;
        if (call == Pipeline::Call::kRun) {
          WorkerFaults::Allocating();
          CompressStretch(job->data.get(), job->n, level, job->last, &job->result, probe);
          // Needed again only when the job fails.
          job->spares->Give(std::move(job->data));
          ok = true;
        }
        const std::lock_guard<std::mutex> lock(job->mutex);
        job->ok = ok;
        job->done = true;
        job->ready.notify_one();
      },
      Pipeline::Helpers::kAnyWaiter);
}

// Enough stretches at once to keep the workers and the calling thread busy,
// few enough that a long input is never held whole.
size_t StretchGatherer::MaxPending() const {
  return pool_ != nullptr ? std::min<size_t>(size_t{pool_->workers()} + 2, 16) : 0;
}

// Writes stretches in order, waiting for them, until at most `keep` are
// pending. A stretch no worker has started is made here, and so is one a
// worker failed; while a worker makes it, this thread makes later ones.
tav::Result StretchGatherer::WriteStretches(tav::ITavStream* output, size_t keep) {
  while (pending_.size() > keep) {
    const std::shared_ptr<Job> job = pending_.front();
    if (job->number != 0) {
      pool_->Help(job->number);
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(job->mutex);
          if (job->done) break;
          if (cancel_.load() != 0) return tav::kErrCancelled;
        }
        // Without the job's mutex, which the job takes.
        if (pool_->HelpOther()) continue;
        std::unique_lock<std::mutex> lock(job->mutex);
        if (!job->done) job->ready.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
    if (!job->ok) CompressStretch(job->data.get(), job->n, level_, job->last, &job->result, probe_);
    pending_.pop_front();
    if (const tav::Result r = WriteStretch(output, job->result); r != tav::kOk) return r;
  }
  return tav::kOk;
}

tav::Result StretchGatherer::WriteStretch(tav::ITavStream* output, const Stretch& s) {
  adler_ = written_ == 0 ? s.adler : CombineAdler(adler_, s.adler, s.inputSize);
  ++written_;
  return CompressorBase::WriteAll(output, s.bytes.data(), s.bytes.size());
}

}  // namespace hostkit
