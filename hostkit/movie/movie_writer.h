// A movie file written at fixed offsets: the caller knows the whole layout
// before the first byte (the file's size, the map's entries, every chunk's
// offset), so the chunks can go in whatever order they come, as `zorb
// expand` gives them in the order that reads a container once. The header
// and the map are encoded by the layout code WriteMovieFile uses
// (movie_format.h), so both writers make the same bytes for the same movie.
//
// Bytes that follow one another in the file are gathered into steps of
// kWriteStep bytes, whatever chunk they belong to, and written with pwritev,
// a run of consecutive bytes at a time. A step is made of parts: its own
// bytes, or bytes the caller holds and hands over with a keeper (kept until
// they are written, so they are never copied). Small chunks that come long
// before the bytes around them can be staged, to be written with those.
//
// With a pipeline, the steps are written as its jobs beside the caller's
// work, at most kSteps of them waiting: one job at a time, which writes the
// steps handed over until none is left, so that workers never fight over
// the file's lock. A write job that fails for any reason other than the
// write itself (it never ran, a fault on its worker) hands its steps back,
// and the caller's thread writes them. With `fillers`, that many threads
// ready the file's pages ahead of the writes (PageFiller in the .cpp says
// how). When a thread cannot be started, or the pipeline has no worker, the
// work is done on the caller's thread instead: the file is the same either
// way.
//
// Failure: the first write that fails is kept (its errno) and the writes
// after it are dropped. writeError() says so at once for what was written
// so far; Settle() once every step handed over was written.
//
// Threads: every method on the caller's thread; the steps are written by
// the pipeline's jobs (or on the caller's thread), the pages readied on the
// fillers, and `progress` is called on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/movie/movie_format.h"

namespace hostkit {

class Pipeline;

// A chunk's place in the file: tag, data size, offset of its header.
struct PlacedChunk {
  tav::Tag tag = 0;
  uint32_t size = 0;
  uint32_t offset = 0;
};

class MovieWriter {
 public:
  static constexpr size_t kWriteStep = 1u << 20;
  // Held bytes from this size on are better written from where they are
  // than copied into a step.
  static constexpr size_t kDirectWrite = 4u << 10;
  // Fewer bytes than this are not allocated ahead.
  static constexpr uint64_t kAllocateMinimum = 1u << 20;

  struct Threads {
    Pipeline* pipeline = nullptr;  // must outlive the writer
    unsigned fillers = 0;
    // The file's first bytes whose blocks are allocated before the writes
    // (from kAllocateMinimum on, at most fileSize): a caller allocates only
    // what the bytes it has make likely.
    uint64_t allocate = 0;
  };

  // Writes through `fd` (open for reading too, for the fillers; the caller
  // closes it after Finish) a file of `fileSize` bytes in `order`.
  // `progress`, when given, gets the bytes written so far now and then.
  MovieWriter(int fd, ByteOrder order, uint64_t fileSize, Threads threads,
              std::function<void(uint64_t written)> progress = {});
  // Stops the threads and ends its jobs (a job not started is cancelled,
  // a running one waited for); what was not written yet is dropped.
  ~MovieWriter();
  MovieWriter(const MovieWriter&) = delete;
  MovieWriter& operator=(const MovieWriter&) = delete;

  // The header, "imap" and the head of "mmap" for a map of `entries`
  // entries, with entries 0 to 2; the caller then adds entries 3 on, in
  // index order.
  void WriteHead(uint64_t entries);
  void WriteMapEntry(const MemoryMapEntry& e);

  // The bytes of a chunk, `n` at a time from `at` into `dest`; "" when
  // they were had, else why not.
  using NextBytes = std::function<std::string(uint64_t at, uint8_t* dest, size_t n)>;
  // A chunk at its offset: header, bytes front to back from `next` (read
  // straight into the step), a zero byte after odd data. A failing read's
  // message, or "".
  std::string WriteChunk(const PlacedChunk& c, const NextBytes& next);
  // The same with its bytes at `bytes`, written from there; `keeper` keeps
  // them until they are written.
  void WriteChunk(const PlacedChunk& c, const uint8_t* bytes, std::shared_ptr<const void> keeper);
  // The same with the bytes handed over as they come: Begin, Add for each
  // part front to back, End.
  void BeginChunk(const PlacedChunk& c);
  void AddToChunk(const uint8_t* bytes, size_t n);
  void EndChunk(const PlacedChunk& c);
  // Keeps a chunk of at most kStageChunk bytes in memory (at most
  // kStageLimit of them), to be written with the bytes around it once
  // those are (WriteStaged); a larger one is written at once. A failing
  // read's message, or "".
  std::string StageChunk(const PlacedChunk& c, const NextBytes& next);
  // Writes the staged chunks that lie before `offset` in the file.
  void WriteStaged(uint64_t offset);

  // The errno of the first write that failed so far, or 0.
  int writeError();
  // Writes what is gathered and waits for every step handed over; the
  // errno of the first write that failed, or 0.
  int Settle();
  // Writes the staged chunks, settles and stops the threads: the errno of
  // the first write that failed, or 0.
  int Finish();

 private:
  class StepQueue;
  class PageFiller;
  struct Staged {
    uint64_t at;  // in the file
    size_t from;  // in stage_
    size_t n;
  };
  static constexpr size_t kStageChunk = 64u << 10;
  static constexpr size_t kStageLimit = 8u << 20;
  // A step holds at most kHeldPerStep bytes held by the caller, and at
  // most kPartsPerStep parts in all.
  static constexpr uint64_t kHeldPerStep = 4u << 20;
  static constexpr size_t kPartsPerStep = 1024;

  void Seek(uint64_t offset);
  void Grow(size_t n);
  void Part(const uint8_t* bytes, size_t n);
  void Put(const uint8_t* bytes, size_t n);
  void Encode32(uint32_t v, uint8_t* out) const;
  void Put32(uint32_t v);
  void Drain();

  ByteOrder order_;
  uint64_t fileSize_;
  std::function<void(uint64_t)> progress_;
  std::unique_ptr<StepQueue> queue_;
  std::unique_ptr<PageFiller> filler_;  // reads what queue_ has written
  struct Step;
  std::unique_ptr<Step> step_;  // being filled
  uint64_t at_ = 0;             // in the file, of the next byte
  bool open_ = false;           // the step's last run ends at at_
  std::vector<uint8_t> stage_;  // the staged chunks' bytes as in the file
  std::vector<Staged> staged_;
  size_t nextStaged_ = 0;  // the first not written yet
  bool stagedSorted_ = true;
};

}  // namespace hostkit
