// The default general compressor: zlib streams made by piece_codec.h at the
// host's level.
//
// A chunk of the movie that the compress-ahead engine planned comes back
// from the workers already compressed; anything else (the initial load
// segment, a JPEG, a chunk off the plan) is read a segment at a time and
// compressed here, its segments on the workers when the host has them. Both
// ways give the same bytes. Which way a piece goes depends on the plan and
// never on timing, so a run makes the same calls on its streams, and a fault
// sweep sees the same run, whatever the workers do.
#include <algorithm>
#include <deque>
#include <future>
#include <memory>
#include <new>
#include <vector>

#include "hostkit/codecs/compress_ahead.h"
#include "hostkit/codecs/compressor_base.h"
#include "hostkit/codecs/compressors.h"
#include "hostkit/codecs/piece_codec.h"
#include "hostkit/codecs/trial_results.h"
#include "hostkit/host.h"
#include "hostkit/movie/chunk_stream.h"
#include "hostkit/threads/worker_pool.h"

namespace hostkit {

namespace {

// Reads up to `n` bytes, fewer only at the input's end.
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

// A segment's bytes and the one after it; never zero-filled, since every
// byte used is read first.
using Buffer = std::unique_ptr<uint8_t[]>;
Buffer NewBuffer() { return Buffer(new uint8_t[kSegmentSize + 1]); }

class DeflateCompressor final : public CompressorBase {
 public:
  explicit DeflateCompressor(Host& host)
      : CompressorBase(host.accounting(), host.faults(), kDeflateCompressorId,
                       DeflateCompressorName(host.options().compressLevel)),
        level_(host.options().compressLevel),
        ahead_(host.compressAhead()),
        pool_(host.workers()),
        trials_(host.trialResults()),
        cancel_(host.cancelFlag()),
        trialDetail_("deflate level " + std::to_string(level_)) {}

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
    if (source_ != nullptr && segments_ == 0 && filled_ == 0) {
      // A chunk made ahead or kept from a trial is not read here at all.
      kept_ = trials_.Take(source_.get(), trialDetail_, &Scratch());
      planned_ = !kept_ && ahead_ != nullptr && ahead_->Find(source_.get(), &piece_);
      if (kept_ || planned_) return input->SetPosition(static_cast<uint32_t>(source_->size()));
      source_.reset();
    }
    return Gather(input, output);
  }

  tav::Result DoFinish(tav::ITavStream* input, tav::ITavStream* output) override {
    if (kept_) return WriteAll(output, scratch_.data(), scratch_.size());
    if (planned_) return WritePlanned(input, output);
    if (segments_ == 0) {
      std::vector<uint8_t>& packed = Scratch();
      CompressWhole(buffer_.get(), filled_, level_, &packed);
      // A chunk compressed during the module's trials is kept for its
      // writing.
      if (gathered_ != nullptr && trials_.keeping()) trials_.Keep(gathered_, trialDetail_, packed);
      return WriteAll(output, packed.data(), packed.size());
    }
    Submit(std::move(buffer_), filled_, true);
    filled_ = 0;
    if (const tav::Result r = WriteSegments(output, 0); r != tav::kOk) return r;
    std::vector<uint8_t> trailer;
    AppendZlibTrailer(adler_, &trailer);
    return WriteAll(output, trailer.data(), trailer.size());
  }

  void Drop() override {
    // Segments still on the workers finish into the futures and are dropped.
    pending_.clear();
    filled_ = 0;
    segments_ = 0;
    written_ = 0;
    adler_ = 1;
    planned_ = false;
    kept_ = false;
    source_.reset();
    gathered_.reset();
    piece_ = {};
  }

  // Reads a block into the segment buffer, which holds one byte beyond a
  // segment so that a full segment is known not to be the last; each full
  // one goes out.
  tav::Result Gather(tav::ITavStream* input, tav::ITavStream* output) {
    if (buffer_ == nullptr) buffer_ = NewBuffer();
    size_t got = 0;
    const size_t room = std::min<size_t>(kCompressorBlockSize, kSegmentSize + 1 - filled_);
    if (const tav::Result r = ReadUpTo(input, buffer_.get() + filled_, room, &got); r != tav::kOk) return r;
    filled_ += got;
    if (filled_ == kSegmentSize + 1) {
      if (segments_ == 0) {
        std::vector<uint8_t> header;
        AppendZlibHeader(level_, &header);
        if (const tav::Result r = WriteAll(output, header.data(), header.size()); r != tav::kOk) return r;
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

  // Compresses a segment on the workers, or here without them.
  void Submit(Buffer data, size_t n, bool last) {
    ++segments_;
    const int level = level_;
    auto task = std::make_shared<std::packaged_task<Segment()>>([data = std::move(data), n, last, level] {
      Segment s;
      CompressSegment(data.get(), n, level, last, &s);
      return s;
    });
    pending_.push_back(task->get_future());
    if (pool_ != nullptr) {
      pool_->Submit([task] { (*task)(); });
    } else {
      (*task)();
    }
  }

  // Segments on the workers at once: enough to keep them busy, few enough
  // that a long piece is never held whole.
  size_t MaxPending() const { return pool_ != nullptr ? std::min<size_t>(2 * size_t{pool_->size()}, 16) : 0; }

  // Writes segments in order, waiting for them, until at most `keep` are
  // pending.
  tav::Result WriteSegments(tav::ITavStream* output, size_t keep) {
    while (pending_.size() > keep) {
      Segment s = pending_.front().get();
      pending_.pop_front();
      if (const tav::Result r = WriteSegment(output, s); r != tav::kOk) return r;
    }
    return tav::kOk;
  }

  tav::Result WriteSegment(tav::ITavStream* output, const Segment& s) {
    adler_ = written_ == 0 ? s.adler : CombineAdler(adler_, s.adler, s.inputSize);
    ++written_;
    return WriteAll(output, s.bytes.data(), s.bytes.size());
  }

  // A planned piece from the workers; a segment they could not make is made
  // here from the chunk's own stream.
  tav::Result WritePlanned(tav::ITavStream* input, tav::ITavStream* output) {
    std::vector<uint8_t> header;
    if (!piece_.whole()) AppendZlibHeader(level_, &header);
    if (const tav::Result r = WriteAll(output, header.data(), header.size()); r != tav::kOk) return r;
    const uint64_t size = source_->size();
    for (size_t i = 0; i < piece_.segments(); ++i) {
      Segment s;
      if (!piece_.Take(i, &s)) {
        if (cancel_.load() != 0) return tav::kErrCancelled;
        const uint64_t offset = uint64_t{i} * kSegmentSize;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kSegmentSize, size - offset));
        if (const tav::Result r = MakeHere(input, offset, n, i + 1 == piece_.segments(), &s); r != tav::kOk) return r;
      }
      const tav::Result r = piece_.whole() ? WriteAll(output, s.bytes.data(), s.bytes.size()) : WriteSegment(output, s);
      if (r != tav::kOk) return r;
    }
    if (piece_.whole()) return tav::kOk;
    std::vector<uint8_t> trailer;
    AppendZlibTrailer(adler_, &trailer);
    return WriteAll(output, trailer.data(), trailer.size());
  }

  tav::Result MakeHere(tav::ITavStream* input, uint64_t offset, size_t n, bool last, Segment* s) {
    if (buffer_ == nullptr) buffer_ = NewBuffer();
    if (const tav::Result r = input->SetPosition(static_cast<uint32_t>(offset)); r != tav::kOk) return r;
    size_t got = 0;
    if (const tav::Result r = ReadUpTo(input, buffer_.get(), n, &got); r != tav::kOk) return r;
    if (got != n) return tav::kErrFileIo;
    if (piece_.whole()) {
      CompressWhole(buffer_.get(), n, level_, &s->bytes);
    } else {
      CompressSegment(buffer_.get(), n, level_, last, s);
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
  WorkerPool* const pool_;
  TrialResults& trials_;
  const std::atomic<int>& cancel_;
  const std::string trialDetail_;
  // The run in hand.
  std::shared_ptr<const ByteSource> source_;    // a chunk made ahead or kept, maybe
  std::shared_ptr<const ByteSource> gathered_;  // the chunk gathered here, if it is one
  bool planned_ = false;
  bool kept_ = false;  // the piece is in scratch_, kept from a trial
  CompressAhead::Piece piece_;
  Buffer buffer_;  // the segment being gathered; kept between runs
  size_t filled_ = 0;
  size_t segments_ = 0;
  size_t written_ = 0;
  uint32_t adler_ = 1;
  std::deque<std::future<Segment>> pending_;
  std::vector<uint8_t> scratch_;
};

}  // namespace

std::string DeflateCompressorName(int level) {
  return "zlib deflate (libdeflate, level " + std::to_string(level) + ")";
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
