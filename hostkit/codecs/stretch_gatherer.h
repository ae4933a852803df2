// A zlib stream (RFC 1950) made of an input read a block at a time, for the
// compressors that stream their input: what fits in one stretch is
// compressed whole, a longer input stretch by stretch (piece_codec.h), each
// on the host's workers when it has them, written in order. A stretch a
// worker fails is compressed on the calling thread instead, so the bytes
// are the same for every number of threads and every worker fault.
//
// Threads: every call on the compressor's thread; the stretches' jobs on the
// workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "hostkit/codecs/piece_codec.h"
#include "module/host/tav_stream.h"

namespace hostkit {

class Pipeline;

// Reads up to `n` bytes into `to`, fewer only at the input's end.
tav::Result ReadUpTo(tav::ITavStream* input, uint8_t* to, size_t n, size_t* got);

class StretchGatherer {
 public:
  // `pool` may be null: each stretch is then made on the calling thread.
  // A wait for a worker ends with kErrCancelled once `cancel` is set.
  // `probe`: data a sample shows incompressible is stored (piece_codec.h).
  StretchGatherer(int level, bool probe, Pipeline* pool, const std::atomic<int>& cancel);
  ~StretchGatherer();
  StretchGatherer(const StretchGatherer&) = delete;
  StretchGatherer& operator=(const StretchGatherer&) = delete;

  // Reads one step (kCompressorStep bytes) from `input`; each full
  // stretch goes to the workers, and those done are written to `output` in
  // order. kErrCompressDone when the input had nothing more, a failing
  // stream call's result unchanged, kErrCancelled. Throws std::bad_alloc.
  tav::Result Gather(tav::ITavStream* input, tav::ITavStream* output);

  // Nothing gathered yet in this run.
  bool empty() const { return filled_ == 0 && stretches_ == 0; }
  // All the run's input is still in one stretch, and nothing is written.
  bool whole() const { return stretches_ == 0; }
  // For a whole run: its input as one zlib stream, appended to *packed.
  void PackWhole(std::vector<uint8_t>* packed) const;
  // For a run of stretches: writes the last one and the stream's end.
  tav::Result FinishStretches(tav::ITavStream* output);

  // Writes stretch `s` as the stream's next, its checksum combined into the
  // stream's, for a caller whose stretches were made elsewhere.
  tav::Result WriteStretch(tav::ITavStream* output, const Stretch& s);
  // The checksum of the stretches written so far.
  uint32_t adler() const { return adler_; }

  // The stretch buffer (kStretchSize bytes at least), for a caller that
  // makes a stretch itself in a run that gathers nothing.
  uint8_t* Room();

  // Ends the run: stretches still on the workers finish into their jobs,
  // which are dropped with them. The buffer is kept for the next run.
  void Reset();

 private:
  struct Job;
  struct Spares;
  using Buffer = std::unique_ptr<uint8_t[]>;

  // A stretch buffer: one a worker gave back, else a new one.
  Buffer NewBuffer();

  void Submit(Buffer data, size_t n, bool last);
  size_t MaxPending() const;
  tav::Result WriteStretches(tav::ITavStream* output, size_t keep);

  const int level_;
  const bool probe_;
  Pipeline* const pool_;
  const std::atomic<int>& cancel_;
  // One byte beyond a stretch, so that a full stretch is known not to be
  // the last.
  Buffer buffer_;
  // Buffers the workers are done with, for the next stretches: each new one
  // is a fresh mapping whose pages this thread would fault in and a worker
  // unmap again.
  std::shared_ptr<Spares> spares_;
  size_t filled_ = 0;
  size_t stretches_ = 0;
  size_t written_ = 0;
  uint32_t adler_ = 1;
  std::deque<std::shared_ptr<Job>> pending_;
};

}  // namespace hostkit
