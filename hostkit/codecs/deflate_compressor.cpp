// The default general compressor: zlib streams made by piece_codec.h at the
// host's level, or each piece at the level its bytes call for.
//
// A chunk of the movie that the compress-ahead engine planned comes back
// from the workers already compressed; anything else (the initial load
// segment, a JPEG, a chunk off the plan) is read a stretch at a time and
// compressed here, its stretches on the workers when the host has them
// (stretch_gatherer.h, which the standard compressor shares). Both
// ways give the same bytes. Which way a piece goes depends on the plan and
// never on timing, so a run makes the same calls on its streams, and a fault
// sweep sees the same run, whatever the workers do.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "hostkit/codecs/compress_ahead.h"
#include "hostkit/codecs/compressor_base.h"
#include "hostkit/codecs/compressors.h"
#include "hostkit/codecs/piece_codec.h"
#include "hostkit/codecs/stretch_gatherer.h"
#include "hostkit/codecs/trial_results.h"
#include "hostkit/host.h"
#include "hostkit/memory/accounting.h"
#include "hostkit/movie_access/chunk_stream.h"
#include "hostkit/threads/pipeline.h"

namespace hostkit {

namespace {

// What a piece made at `level` is kept under during the module's trials.
std::string TrialDetail(int level) {
  return level == kFittedLevels ? "deflate fitted levels" : "deflate level " + std::to_string(level);
}

// A chunk's piece made on the workers, stretch by stretch, into the same
// bytes the compressor makes of the chunk's stream; taking it waits for the
// last stretch, running those no worker has started.
class PieceAhead final : public TrialResults::Pending {
 public:
  PieceAhead(std::shared_ptr<const ByteSource> source, int level, const std::atomic<int>& cancel, Pipeline* pool)
      : source_(std::move(source)),
        level_(level),
        cancel_(cancel),
        pool_(pool),
        count_(source_->size() <= kStretchSize ? 1 : static_cast<size_t>((source_->size() - 1) / kStretchSize + 1)),
        stretches_(count_),
        left_(count_) {
    numbers_.reserve(count_);
  }

  size_t count() const { return count_; }

  // The job of stretch `i`: made, or failed (the compressor then makes the
  // whole piece itself).
  Pipeline::Job JobFor(size_t i, std::shared_ptr<PieceAhead> self) {
    return [self = std::move(self), i](Pipeline::Call call) {
      bool made = false;
      if (call == Pipeline::Call::kRun) made = self->Make(i);
      const std::lock_guard<std::mutex> lock(self->mutex_);
      self->failed_ = self->failed_ || !made;
      if (--self->left_ == 0) self->done_.notify_all();
    };
  }
  // Stretch `i`'s job is the pipeline's job `number`, or ran already (0).
  void Posted(uint64_t number) { numbers_.push_back(number); }

  bool Ready() const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return left_ == 0;
  }

  bool Wait(std::vector<uint8_t>* bytes) override {
    for (const uint64_t number : numbers_) {
      if (number != 0 && pool_ != nullptr) pool_->Help(number);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // While workers make the last stretches, this thread makes later jobs,
    // without the mutex, which the stretches' jobs take.
    while (left_ != 0 && pool_ != nullptr) {
      lock.unlock();
      const bool helped = pool_->HelpOther();
      lock.lock();
      if (!helped) break;
    }
    done_.wait(lock, [this] { return left_ == 0; });
    if (failed_) return false;
    if (count_ == 1) {
      *bytes = std::move(whole_);
      return true;
    }
    // Laid out as the compressor writes a piece it gathers: the header, the
    // stretches, the combined checksum.
    bytes->clear();
    AppendZlibHeader(level_, bytes);
    uint32_t adler = 1;
    for (size_t i = 0; i < count_; ++i) {
      const Stretch& s = stretches_[i];
      adler = i == 0 ? s.adler : CombineAdler(adler, s.adler, s.inputSize);
      bytes->insert(bytes->end(), s.bytes.begin(), s.bytes.end());
    }
    AppendZlibTrailer(adler, bytes);
    return true;
  }

 private:
  // Makes stretch `i` (the whole piece when there is one); false when its
  // bytes cannot be read. Throws std::bad_alloc.
  bool Make(size_t i) {
    const uint64_t offset = uint64_t{i} * kStretchSize;
    const auto n = static_cast<size_t>(std::min<uint64_t>(kStretchSize, source_->size() - offset));
    WorkerFaults::Allocating();
    const std::unique_ptr<uint8_t[]> input(new uint8_t[n]);
    if (cancel_.load() != 0 || source_->ReadShared(offset, input.get(), n) != tav::kOk) return false;
    if (count_ == 1) {
      CompressWhole(input.get(), n, level_, &whole_);
    } else {
      CompressStretch(input.get(), n, level_, i + 1 == count_, &stretches_[i]);
    }
    return true;
  }

  const std::shared_ptr<const ByteSource> source_;
  const int level_;
  const std::atomic<int>& cancel_;
  Pipeline* const pool_;
  const size_t count_;
  std::vector<uint64_t> numbers_;  // the caller's own
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::vector<uint8_t> whole_;
  std::vector<Stretch> stretches_;
  size_t left_;
  bool failed_ = false;
};

class DeflateCompressor final : public CompressorBase {
 public:
  explicit DeflateCompressor(Host& host)
      : CompressorBase(host.accounting(), host.faults(), kDeflateCompressorId,
                       DeflateCompressorName(host.options().compressLevel)),
        level_(host.options().compressLevel),
        ahead_(host.compressAhead()),
        trials_(host.trialResults()),
        cancel_(host.cancelFlag()),
        trialDetail_(TrialDetail(level_)),
        gatherer_(level_, /*probe=*/true, host.workers(), host.cancelFlag()) {}

 private:
  ~DeflateCompressor() override = default;

  tav::Result DoBegin(tav::ITavStream* input) override {
    ChunkStream* chunk = ChunkStream::From(input);
    source_ = chunk != nullptr ? chunk->source() : nullptr;
    gathered_ = source_;
    return tav::kOk;
  }

  tav::Result DoContinue(tav::ITavStream* input, tav::ITavStream* output) override {
    if (planned_ || kept_) return tav::kErrCompressDone;
    if (source_ != nullptr && gatherer_.empty()) {
      // A chunk made ahead or kept from a trial is not read here at all.
      kept_ = trials_.Take(source_.get(), trialDetail_, &Scratch());
      planned_ = !kept_ && ahead_ != nullptr && ahead_->Find(source_.get(), &piece_);
      if (kept_ || planned_) return input->SetPosition(static_cast<uint32_t>(source_->size()));
      source_.reset();
    }
    return gatherer_.Gather(input, output);
  }

  tav::Result DoFinish(tav::ITavStream* input, tav::ITavStream* output) override {
    if (kept_) {
      // A piece made ahead for a trial is kept again for the writing.
      if (trials_.keeping()) trials_.Keep(source_, trialDetail_, scratch_);
      return WriteAll(output, scratch_.data(), scratch_.size());
    }
    if (planned_) return WritePlanned(input, output);
    if (gatherer_.whole()) {
      std::vector<uint8_t>& packed = Scratch();
      gatherer_.PackWhole(&packed);
      // A chunk compressed during the module's trials is kept for its
      // writing.
      if (gathered_ != nullptr && trials_.keeping()) trials_.Keep(gathered_, trialDetail_, packed);
      return WriteAll(output, packed.data(), packed.size());
    }
    return gatherer_.FinishStretches(output);
  }

  void Drop() override {
    gatherer_.Reset();
    planned_ = false;
    kept_ = false;
    source_.reset();
    gathered_.reset();
    piece_ = {};
  }

  // A planned piece from the workers; a stretch they could not make is made
  // here from the chunk's own stream.
  tav::Result WritePlanned(tav::ITavStream* input, tav::ITavStream* output) {
    std::vector<uint8_t> header;
    if (!piece_.whole()) AppendZlibHeader(level_, &header);
    if (const tav::Result r = WriteAll(output, header.data(), header.size()); r != tav::kOk) return r;
    const uint64_t size = source_->size();
    for (size_t i = 0; i < piece_.stretches(); ++i) {
      Stretch s;
      if (!piece_.Take(i, &s)) {
        if (cancel_.load() != 0) return tav::kErrCancelled;
        const uint64_t offset = uint64_t{i} * kStretchSize;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kStretchSize, size - offset));
        if (const tav::Result r = MakeHere(input, offset, n, i + 1 == piece_.stretches(), &s); r != tav::kOk) return r;
      }
      const tav::Result r =
          piece_.whole() ? WriteAll(output, s.bytes.data(), s.bytes.size()) : gatherer_.WriteStretch(output, s);
      if (r != tav::kOk) return r;
    }
    if (piece_.whole()) return tav::kOk;
    std::vector<uint8_t> trailer;
    AppendZlibTrailer(gatherer_.adler(), &trailer);
    return WriteAll(output, trailer.data(), trailer.size());
  }

  tav::Result MakeHere(tav::ITavStream* input, uint64_t offset, size_t n, bool last, Stretch* s) {
    uint8_t* room = gatherer_.Room();
    if (const tav::Result r = input->SetPosition(static_cast<uint32_t>(offset)); r != tav::kOk) return r;
    size_t got = 0;
    if (const tav::Result r = ReadUpTo(input, room, n, &got); r != tav::kOk) return r;
    if (got != n) return tav::kErrFileIo;
    if (piece_.whole()) {
      CompressWhole(room, n, level_, &s->bytes);
    } else {
      CompressStretch(room, n, level_, last, s);
    }
    return input->SetPosition(static_cast<uint32_t>(source_->size()));
  }

  // A buffer for a whole piece's output, kept between runs.
  std::vector<uint8_t>& Scratch() {
    scratch_.clear();
    return scratch_;
  }

  const int level_;
  CompressAhead* const ahead_;
  TrialResults& trials_;
  const std::atomic<int>& cancel_;
  const std::string trialDetail_;
  // The run in hand.
  std::shared_ptr<const ByteSource> source_;    // a chunk made ahead or kept, maybe
  std::shared_ptr<const ByteSource> gathered_;  // the chunk gathered here, if it is one
  bool planned_ = false;
  bool kept_ = false;  // the piece is in scratch_, kept from a trial
  CompressAhead::Piece piece_;
  // Everything off the plan; its buffer is kept between runs.
  StretchGatherer gatherer_;
  std::vector<uint8_t> scratch_;
};

}  // namespace

std::string DeflateCompressorName(int level) {
  if (level == kFittedLevels) return "zlib deflate (libdeflate, levels fitted to the content)";
  return "zlib deflate (libdeflate, level " + std::to_string(level) + ")";
}

namespace {

// Starts making `source`'s piece under `detail`; false when the budget
// leaves it to the compressor.
bool StartPieceAhead(Host& host, const std::shared_ptr<const ByteSource>& source, int level,
                     const std::string& detail) {
  TrialResults& trials = host.trialResults();
  if (source->size() == 0 || trials.Holds(source.get(), detail)) return true;
  Pipeline* pool = host.workers();
  auto piece = std::make_shared<PieceAhead>(source, level, host.cancelFlag(), pool);
  if (!trials.KeepPending(source, detail, piece, static_cast<size_t>(source->size()))) return false;
  for (size_t i = 0; i < piece->count(); ++i) {
    // Every stretch is made, here when the pipeline does not take it, since
    // taking the piece waits for them all.
    Pipeline::Job job = piece->JobFor(i, piece);
    const uint64_t number = pool != nullptr ? pool->Post(job, Pipeline::Helpers::kAnyWaiter) : 0;
    if (number == 0) Pipeline::RunHere(job);
    piece->Posted(number);
  }
  return true;
}

}  // namespace

void MakeTrialPieceAhead(Host& host, const std::shared_ptr<const ByteSource>& source) {
  TrialResults& trials = host.trialResults();
  // Without workers the compressor makes the piece as cheaply itself.
  if (source == nullptr || !trials.keeping() || host.workers() == nullptr) return;
  try {
    const int level = host.options().compressLevel;
    const std::string detail = TrialDetail(level);
    const bool expected = trials.Reach(source.get(), detail);
    StartPieceAhead(host, source, level, detail);
    // The next bitmaps of the expected order, while the budget lasts.
    if (!expected) return;
    for (std::shared_ptr<const ByteSource> next = trials.NextAhead(); next != nullptr; next = trials.NextAhead()) {
      if (!StartPieceAhead(host, next, level, detail)) break;
      trials.Advance();
    }
  } catch (...) {
    // Not made ahead: the compressor makes it when it is asked for.
  }
}

bool TrialPieceKept(Host& host, const ByteSource* source) {
  return host.trialResults().HoldsMade(source, TrialDetail(host.options().compressLevel));
}

tav::Result NewDeflateCompressor(Host& host, const tav::TavId& iid, void** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  auto* compressor = new (std::nothrow) DeflateCompressor(host);
  if (compressor == nullptr) return tav::kErrOutOfMemory;
  const tav::Result r = compressor->QueryInterface(iid, out);
  compressor->Release();
  return r;
}

}  // namespace hostkit
