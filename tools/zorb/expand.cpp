// zorb expand CONTAINER -o MOVIE: a movie file rebuilt from a container. The
// chunks come back at their indices under the tags they are stored under;
// key table entries (and, for a cast library, cast list entries) of chunks
// the container does not hold are left out, so the file passes the reader's
// checks and compresses again.
//
// What it reads is checked as `zorb test` checks it (container/chunk_check.*
// holds what both run): the map against the data area and the fields the
// format fixes, the initial load segment's walk and the movie's plan before
// anything is written, then every chunk's size and checksum as it is read
// and every JPEG decoded, the ones held in memory on a thread of their own.
// Damage fails the run with test's line for it, and no movie is left.
//
// Chunks are expanded ahead on worker threads (-T), whole when small and
// within a budget of bytes in flight, and written in the order that reads
// the container once; a large chunk is expanded as it is written, a block
// at a time, and the movie's map is written entry by entry, so neither a
// chunk that expands to gigabytes nor a map of many unused indices is ever
// held. The writes are gathered into blocks of bytes that follow one another
// in the file (the small chunks read first, which lie between the others,
// kept until those are written) and, with threads, made on a thread of
// their own from where the expanded chunks are. The file and every message
// are the same for any number of threads.
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "cli_support.h"
#include "container/chunk_check.h"
#include "container/container.h"
#include "container/read_ahead.h"
#include "container/rebuild.h"
#include "hostkit/files/file_descriptor.h"
#include "hostkit/movie/movie.h"
#include "hostkit/tag_text.h"
#include "hostkit/threads/thread_start.h"
#include "output_file.h"
#include "progress.h"

namespace zorb::cli {

namespace {

const char* const kCommand = "expand";

constexpr uint64_t kFileHeaderSize = 12;  // magic, length, form type
constexpr uint64_t kChunkHeaderSize = 8;  // tag, size
constexpr uint64_t kMapOffset = container::MoviePlan::kMapOffset;
constexpr size_t kWriteBlock = 1u << 20;
// A chunk held in memory from this size on is written from where it is, not
// copied through the write block first; a block holds at most kHeldPerBlock
// bytes of such chunks, and at most kPiecesPerBlock pieces in all.
constexpr size_t kDirectWrite = 4u << 10;
constexpr uint64_t kHeldPerBlock = 4u << 20;
constexpr size_t kPiecesPerBlock = 1024;
// Chunks up to this size that are read before the chunks around them in the
// file are kept, up to kStageBudget bytes, to be written together with them.
constexpr size_t kStageChunk = 64u << 10;
constexpr size_t kStageBudget = 32u << 20;

using HeldChunk = container::RebuiltChunk;

// Writes handed over to be made, on a thread of their own with `threaded`,
// so copying bytes into the file runs beside the reading and expanding. The
// writes never overlap, so their order leaves the file the same; the first
// one that fails stops the rest, and the caller's thread learns its errno
// when it next hands one over or settles. A block gathers many writes: runs
// of bytes, each at its offset in the file, made of pieces that are either
// the block's own bytes or bytes a chunk's reader holds (kept until they
// are written, so they are never copied here). Blocks are kept for reuse, a
// few at most, so what waits to be written stays bounded.
class FileWriter {
 public:
  struct Run {
    uint64_t at;   // in the file
    size_t from;   // its first piece
    size_t count;  // of pieces
  };
  struct Block {
    std::unique_ptr<uint8_t[]> bytes = std::make_unique_for_overwrite<uint8_t[]>(kWriteBlock);
    size_t used = 0;
    std::vector<iovec> pieces;
    std::vector<Run> runs;
    std::vector<std::shared_ptr<container::ChunkReader>> readers;  // holding pieces
    uint64_t held = 0;                                             // bytes of the readers'
    uint64_t total = 0;                                            // bytes to write
  };

  FileWriter(int fd, bool threaded) : fd_(fd) {
    if (!threaded) return;
    try {
      thread_ = hostkit::StartThread([this] { Serve(); });
    } catch (const std::system_error&) {
      // No thread to be had (an address-space limit, say): the writes are
      // made as they come.
    }
  }
  ~FileWriter() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // An empty block, waiting while every one is still to be written.
  std::unique_ptr<Block> TakeBlock() {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitDone(lock, [&] { return !free_.empty() || made_ < kBlocks || error_ != 0; });
    if (free_.empty()) {
      ++made_;
      return std::make_unique<Block>();
    }
    std::unique_ptr<Block> block = std::move(free_.back());
    free_.pop_back();
    return block;
  }
  // Writes the block, or hands it over; the errno of a failure so far, or 0.
  int Write(std::unique_ptr<Block> block) {
    if (!thread_.joinable()) {
      if (error_ == 0) error_ = Put(*block);
      Done(std::move(block));
      return error_;
    }
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (error_ != 0) return error_;
      queue_.push_back(std::move(block));
      wake = idle_;
    }
    if (wake) work_.notify_one();
    return 0;
  }
  // Waits for everything handed over; the errno of a failure, or 0.
  int Settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitDone(lock, [&] { return (queue_.empty() && !busy_) || error_ != 0; });
    return error_;
  }
  // Bytes written so far (for the progress).
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kBlocks = 8;

  template <typename Ready>
  void WaitDone(std::unique_lock<std::mutex>& lock, Ready ready) {
    callerWaits_ = true;
    done_.wait(lock, ready);
    callerWaits_ = false;
  }
  // 0, or the errno of the first write that failed.
  int Put(Block& block) const {
    for (const Run& r : block.runs) {
      if (const int error = Put(r.at, block.pieces.data() + r.from, r.count); error != 0) return error;
    }
    return 0;
  }
  // The `count` pieces from `piece` on, one after another from `at`; the
  // pieces are used up.
  int Put(uint64_t at, iovec* piece, size_t count) const {
    while (count > 0) {
      const int n = static_cast<int>(std::min<size_t>(count, IOV_MAX));
      const ssize_t put = ::pwritev(fd_, piece, n, static_cast<off_t>(at));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return put < 0 ? errno : ENOSPC;
      at += static_cast<uint64_t>(put);
      for (auto left = static_cast<size_t>(put); left > 0;) {
        const size_t step = std::min(left, piece->iov_len);
        piece->iov_base = static_cast<uint8_t*>(piece->iov_base) + step;
        piece->iov_len -= step;
        left -= step;
        if (piece->iov_len == 0) {
          ++piece;
          --count;
        }
      }
      while (count > 0 && piece->iov_len == 0) {
        ++piece;
        --count;
      }
    }
    return 0;
  }
  // After the block was written (or dropped): its readers let go, itself
  // kept for reuse. Under the mutex when threaded.
  void Done(std::unique_ptr<Block> block) {
    written_ += block->total;
    block->readers.clear();
    block->pieces.clear();
    block->runs.clear();
    block->used = 0;
    block->held = 0;
    block->total = 0;
    free_.push_back(std::move(block));
  }
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      idle_ = true;
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      idle_ = false;
      if (stopping_) break;
      std::unique_ptr<Block> block = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      const int error = Put(*block);
      block->readers.clear();  // not under the mutex
      lock.lock();
      busy_ = false;
      Done(std::move(block));
      if (error != 0 && error_ == 0) {
        error_ = error;
        queue_.clear();
      }
      if (callerWaits_) done_.notify_one();
    }
    queue_.clear();
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable work_;  // for the writing thread
  std::condition_variable done_;  // for the caller's
  std::deque<std::unique_ptr<Block>> queue_;
  std::vector<std::unique_ptr<Block>> free_;
  size_t made_ = 0;
  bool idle_ = false;
  bool busy_ = false;
  bool callerWaits_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::atomic<uint64_t> written_{0};
  std::thread thread_;  // last: started once the rest is set
};

// Readies a file's pages ahead of its writes. The system clears every page
// it adds to a file's cache, and that took most of the writing thread's
// time, one page after another under the file's lock. Once the file has its
// final size, the range not written yet reads as zeros, and reading it (a
// read-ahead, nothing copied) on threads of their own has those pages made
// there instead: at most kFillLead bytes ahead of what was written, so the
// cache holds no more than that before its time. Only advice: the file is
// the same whether or not a page was readied, or a thread could be had.
class PageFiller {
 public:
  PageFiller(int fd, uint64_t size, const FileWriter& writer) : fd_(fd), size_(size), writer_(writer) {
    if (size < kFillMinimum || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return;
    threads_.reserve(kFillThreads);  // so that only starting a thread can fail below
    try {
      for (unsigned k = 0; k < kFillThreads; ++k) threads_.push_back(hostkit::StartThread([this] { Fill(); }));
    } catch (const std::system_error&) {
      // Fewer threads, or none: the writes make their own pages.
    }
  }
  ~PageFiller() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    moved_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  PageFiller(const PageFiller&) = delete;
  PageFiller& operator=(const PageFiller&) = delete;

 private:
  static constexpr uint64_t kFillMinimum = 1u << 20;
  static constexpr uint64_t kFillLead = 128u << 20;
  static constexpr uint64_t kFillStep = 2u << 20;
  static constexpr unsigned kFillThreads = 2;

  void Fill() {
    for (;;) {
      const uint64_t at = next_.fetch_add(kFillStep);
      if (at >= size_) return;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The writer's progress is polled, not signalled: a wait of a
        // millisecond is nothing next to the 128 MiB of lead.
        while (!stopping_ && at > writer_.written() + kFillLead) moved_.wait_for(lock, std::chrono::milliseconds(1));
        if (stopping_) return;
      }
      (void)::readahead(fd_, static_cast<off_t>(at), static_cast<size_t>(std::min(kFillStep, size_ - at)));
    }
  }

  int fd_;
  uint64_t size_;
  const FileWriter& writer_;
  std::atomic<uint64_t> next_{0};
  std::mutex mutex_;
  std::condition_variable moved_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: started once the rest is set
};

// What a check found wrong, or "": a JPEG too large to decode here is only
// written, as test only reads it.
std::string DamageIn(const container::Status& s) { return s || s.code == tav::kErrOutOfMemory ? "" : s.message; }

// Chunks held whole in memory whose bytes are looked into (JPEGs decoded),
// checked on a thread of their own beside the writing, with `threaded`, or
// as they are added. Each chunk's reader is kept until it was checked. The
// chunks are checked in the order they were added and the checks stop at
// the first damage, so the damage named is the first in that order whatever
// the threads, as long as the caller asks (FirstDamage) before it names
// damage of its own.
class HeldCheck {
 public:
  HeldCheck(const container::ChunkCheck& check, bool threaded) : check_(check) {
    if (!threaded) return;
    try {
      thread_ = hostkit::StartThread([this] { Serve(); });
    } catch (const std::system_error&) {
      // No thread to be had: each chunk is checked as it is added.
    }
  }
  ~HeldCheck() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
  }
  HeldCheck(const HeldCheck&) = delete;
  HeldCheck& operator=(const HeldCheck&) = delete;

  // Checks the chunk of `e`, whose bytes `reader` holds, as step `step` of
  // the caller's, which only grows. Waits while kPending bytes wait.
  void Add(size_t step, const container::MapEntry& e, std::shared_ptr<container::ChunkReader> reader) {
    Job job{step, &e, std::move(reader)};
    if (!thread_.joinable()) {
      if (damage_.empty()) Record(step, Run(job));
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return pendingBytes_ < kPending || !damage_.empty(); });
    if (!damage_.empty()) return;
    pendingBytes_ += job.reader->size();
    queue_.push_back(std::move(job));
    lock.unlock();
    work_.notify_one();
  }
  // Whether damage was found (a hint: FirstDamage says which).
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // The first damage in the chunks added before step `step`, once each of
  // them was checked; "" for none.
  std::string FirstDamage(size_t step) {
    std::unique_lock<std::mutex> lock(mutex_);
    // In order: damage at a step means every step before it was checked.
    done_.wait(lock, [&] {
      return !damage_.empty() || ((queue_.empty() || queue_.front().step >= step) && checking_ >= step);
    });
    return damageStep_ < step ? damage_ : "";
  }

 private:
  // Bytes of readers kept for their check at most: a check that falls
  // behind holds back the reading ahead, not the memory.
  static constexpr uint64_t kPending = 32u << 20;

  struct Job {
    size_t step;
    const container::MapEntry* entry;
    std::shared_ptr<container::ChunkReader> reader;
  };

  std::string Run(const Job& job) const {
    try {
      return DamageIn(check_.Check(*job.entry, {job.reader->held(), job.reader->size()}));
    } catch (const std::bad_alloc&) {
      return "";  // not checked, as a JPEG too large to decode is not
    }
  }
  // Under the mutex when threaded.
  void Record(size_t step, std::string why) {
    if (why.empty() || !damage_.empty()) return;
    damage_ = std::move(why);
    damageStep_ = step;
    failed_.store(true, std::memory_order_relaxed);
  }
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      checking_ = job.step;
      const bool skip = !damage_.empty();
      lock.unlock();
      std::string why = skip ? "" : Run(job);
      const uint64_t size = job.reader->size();
      job.reader.reset();  // not under the mutex
      lock.lock();
      Record(job.step, std::move(why));
      checking_ = SIZE_MAX;
      pendingBytes_ -= size;
      done_.notify_all();
    }
    queue_.clear();
  }

  const container::ChunkCheck& check_;
  std::mutex mutex_;
  std::condition_variable work_;  // for the checking thread
  std::condition_variable done_;  // for the caller's
  std::deque<Job> queue_;
  uint64_t pendingBytes_ = 0;
  size_t checking_ = SIZE_MAX;  // the step being checked, if any
  std::string damage_;          // the first found
  size_t damageStep_ = SIZE_MAX;
  std::atomic<bool> failed_{false};
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is set
};

// Writes a movie file at fixed offsets, so the chunks can be written in the
// order that reads the container once. Bytes that follow one another in the
// file are gathered into blocks, whatever chunk they belong to.
class MovieFile {
 public:
  // Writes `path`, `size` bytes, named `name` in messages: the user's name,
  // not the temporary file's. `threaded`: the writes are made on a thread of
  // their own, and the file's pages readied on others.
  MovieFile(const std::string& path, std::string name, hostkit::ByteOrder order, uint64_t size, bool threaded)
      : path_(std::move(name)), order_(order) {
    // Readable too, for the read-ahead that readies its pages.
    fd_.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_.valid()) Fail(kCommand, path_ + ": cannot be created: " + std::strerror(errno));
    writer_ = std::make_unique<FileWriter>(fd_.get(), threaded);
    if (threaded) filler_ = std::make_unique<PageFiller>(fd_.get(), size, *writer_);
    block_ = writer_->TakeBlock();
  }
  // The threads stop before the descriptor closes.
  ~MovieFile() {
    filler_.reset();
    writer_.reset();
  }

  // The header, "imap" and "mmap": the map an entry at a time.
  void WriteHead(int32_t last, const std::vector<HeldChunk>& held, uint64_t fileSize) {
    Put32(hostkit::kTagFileHeader);
    Put32(static_cast<uint32_t>(fileSize - 8));
    Put32(hostkit::kTagFormType);
    Put32(hostkit::kTagIndexMap);
    Put32(hostkit::kIndexMapSize);
    const std::vector<uint8_t> imap = hostkit::EncodeIndexMap(order_, static_cast<uint32_t>(kMapOffset));
    Put(imap.data(), imap.size());
    Put32(hostkit::kTagMemoryMap);
    Put32(static_cast<uint32_t>(container::MoviePlan::MapSize(last)));
    Put32(hostkit::kMemoryMapEntrySize);
    Put32(static_cast<uint32_t>(last) + 1);
    PutEntry({hostkit::kTagFileHeader, static_cast<uint32_t>(fileSize - 8), 0, 0});
    PutEntry({hostkit::kTagIndexMap, hostkit::kIndexMapSize, static_cast<uint32_t>(kFileHeaderSize), 0});
    PutEntry({hostkit::kTagMemoryMap, static_cast<uint32_t>(container::MoviePlan::MapSize(last)),
              static_cast<uint32_t>(kMapOffset), 0});
    auto next = held.begin();
    for (int64_t i = 3; i <= last; ++i) {
      if (next != held.end() && next->index == i) {
        PutEntry({next->tag, next->size(), next->offset, 0});
        ++next;
      } else {
        PutEntry({hostkit::kTagFree, 0, 0, hostkit::kMemoryMapFlagUnused});
      }
    }
  }

  // A chunk at its offset: tag, size, its bytes a block at a time from
  // `next`, front to back, and a zero byte after odd data. A failing read's
  // message, or "".
  using NextBytes = std::function<std::string(uint64_t at, uint8_t* dest, size_t n)>;
  std::string WriteChunk(const HeldChunk& h, const NextBytes& next) {
    Seek(h.offset);
    Put32(h.tag);
    Put32(h.size());
    for (uint64_t done = 0; done < h.size();) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(h.size() - done, kWriteBlock - block_->used));
      if (std::string why = next(done, block_->bytes.get() + block_->used, n); !why.empty()) return why;
      Grow(n);
      done += n;
    }
    if ((h.size() & 1) != 0) Put(&kZero, 1);
    return "";
  }
  // A chunk whose bytes are handed over as they come: Begin, Add for each
  // piece front to back, End.
  void BeginChunk(const HeldChunk& h) {
    Seek(h.offset);
    Put32(h.tag);
    Put32(h.size());
  }
  void AddToChunk(const uint8_t* bytes, size_t n) { Put(bytes, n); }
  void EndChunk(const HeldChunk& h) {
    if ((h.size() & 1) != 0) Put(&kZero, 1);
  }
  // The same with the chunk's bytes held by `reader`, written from where
  // they are; the reader is let go once they are written.
  void WriteChunk(const HeldChunk& h, std::shared_ptr<container::ChunkReader> reader) {
    Seek(h.offset);
    Put32(h.tag);
    Put32(h.size());
    Piece(const_cast<uint8_t*>(reader->held()), h.size());
    block_->readers.push_back(std::move(reader));
    block_->held += h.size();
    if ((h.size() & 1) != 0) Put(&kZero, 1);
    if (block_->held >= kHeldPerBlock || block_->pieces.size() >= kPiecesPerBlock) Drain();
  }

  // Keeps a chunk of at most kStageChunk bytes from `next` in memory, to be
  // written with the bytes around it once those are (WriteStaged): the
  // chunks held in memory and those of the initial load segment come first
  // in the read order but lie all over the file, and written as they come
  // each would be a write of its own. A failing read's message, or "".
  std::string StageChunk(const HeldChunk& h, const NextBytes& next) {
    const uint64_t length = kChunkHeaderSize + h.size() + (h.size() & 1);
    if (length > kStageChunk) return WriteChunk(h, next);
    if (!staged_.empty() && stage_.size() + length > kStageBudget) WriteStaged(UINT64_MAX);
    const size_t from = stage_.size();
    stage_.resize(from + static_cast<size_t>(length));
    uint8_t* at = stage_.data() + from;
    Encode32(h.tag, at);
    Encode32(h.size(), at + 4);
    if (h.size() > 0) {
      if (std::string why = next(0, at + kChunkHeaderSize, h.size()); !why.empty()) return why;
    }
    if ((h.size() & 1) != 0) at[length - 1] = 0;
    if (!staged_.empty() && staged_.back().at > h.offset) stagedSorted_ = false;
    staged_.push_back({h.offset, from, static_cast<size_t>(length)});
    return "";
  }
  // Writes the staged chunks that lie before `offset` in the file.
  void WriteStaged(uint64_t offset) {
    if (!stagedSorted_) {
      std::sort(staged_.begin() + static_cast<long>(nextStaged_), staged_.end(),
                [](const Staged& a, const Staged& b) { return a.at < b.at; });
      stagedSorted_ = true;
    }
    for (; nextStaged_ < staged_.size() && staged_[nextStaged_].at < offset; ++nextStaged_) {
      const Staged& c = staged_[nextStaged_];
      Seek(c.at);
      Put(stage_.data() + c.from, c.n);
    }
    if (nextStaged_ == staged_.size()) {
      staged_.clear();
      stage_.clear();
      nextStaged_ = 0;
    }
  }

  // Everything handed over is written; fails on the first write that did
  // not succeed. Before a read's failure is reported, so that a write that
  // failed first is the one reported, as it is when every write is made
  // before the next read.
  void Settle() {
    Drain();
    if (const int error = writer_->Settle(); error != 0) FailWrite(error);
  }
  void Close() {
    WriteStaged(UINT64_MAX);
    Settle();
    filler_.reset();
    writer_.reset();
    if (!fd_.Close()) Fail(kCommand, path_ + ": cannot be written: " + std::strerror(errno));
  }

 private:
  static constexpr uint8_t kZero = 0;

  [[noreturn]] void FailWrite(int error) { Fail(kCommand, path_ + ": cannot be written: " + std::strerror(error)); }
  // The next bytes go to `offset`: a run of its own unless it follows the
  // last one.
  void Seek(uint64_t offset) {
    if (offset == at_) return;
    at_ = offset;
    open_ = false;
  }
  // `n` bytes more of the block, just filled, at at_.
  void Grow(size_t n) {
    Piece(block_->bytes.get() + block_->used, n);
    block_->used += n;
    if (block_->used == kWriteBlock || block_->pieces.size() >= kPiecesPerBlock) Drain();
  }
  // `n` bytes at `bytes` go to at_, which moves past them.
  void Piece(uint8_t* bytes, size_t n) {
    if (!open_) {
      block_->runs.push_back({at_, block_->pieces.size(), 0});
      open_ = true;
    }
    FileWriter::Run& run = block_->runs.back();
    iovec* last = run.count > 0 ? &block_->pieces.back() : nullptr;
    if (last != nullptr && static_cast<uint8_t*>(last->iov_base) + last->iov_len == bytes) {
      last->iov_len += n;
    } else {
      block_->pieces.push_back({bytes, n});
      ++run.count;
    }
    block_->total += n;
    at_ += n;
  }
  void Encode32(uint32_t v, uint8_t* out) const {
    for (int k = 0; k < 4; ++k) {
      const int shift = order_ == hostkit::ByteOrder::kBig ? 24 - 8 * k : 8 * k;
      out[k] = static_cast<uint8_t>(v >> shift);
    }
  }
  void Put32(uint32_t v) {
    uint8_t b[4];
    Encode32(v, b);
    Put(b, 4);
  }
  void Put(const uint8_t* bytes, size_t n) {
    for (size_t done = 0; done < n;) {
      const size_t step = std::min(n - done, kWriteBlock - block_->used);
      std::memcpy(block_->bytes.get() + block_->used, bytes + done, step);
      Grow(step);
      done += step;
    }
  }
  void PutEntry(const hostkit::MemoryMapEntry& e) {
    Put32(e.tag);
    Put32(e.size);
    Put32(e.offset);
    Put32(e.flags);
  }
  // Hands the block over and goes on with another.
  void Drain() {
    open_ = false;
    if (block_->total == 0) return;
    if (const int error = writer_->Write(std::move(block_)); error != 0) FailWrite(error);
    Progress::Done(writer_->written());
    block_ = writer_->TakeBlock();
  }

  std::string path_;  // for messages
  hostkit::ByteOrder order_;
  hostkit::FileDescriptor fd_;
  std::unique_ptr<FileWriter> writer_;
  std::unique_ptr<PageFiller> filler_;  // reads what writer_ has written
  // Bytes to be written, filled without being cleared first.
  std::unique_ptr<FileWriter::Block> block_;
  uint64_t at_ = 0;    // in the file, of the next byte
  bool open_ = false;  // the block's last run ends at at_
  // Chunks kept to be written with the bytes around them: their bytes as
  // in the file, one after the other in stage_.
  struct Staged {
    uint64_t at;  // in the file
    size_t from;  // in stage_
    size_t n;
  };
  std::vector<uint8_t> stage_;
  std::vector<Staged> staged_;
  size_t nextStaged_ = 0;  // the first not written yet
  bool stagedSorted_ = true;
};

// Writes a chunk as its reader gives it: a chunk of the initial load
// segment staged, one of the data area after the staged ones before it,
// from where its bytes are when they are held and large. A failing read's
// message, or "".
std::string WriteRead(MovieFile& file, const HeldChunk& h, std::shared_ptr<container::ChunkReader> reader,
                      container::Placement where) {
  const auto next = [&](uint64_t, uint8_t* dest, size_t n) {
    const container::Status r = reader->Read(dest, n);
    return r.ok() ? std::string() : r.message;
  };
  if (where != container::Placement::kDataArea) return file.StageChunk(h, next);
  file.WriteStaged(h.offset);
  if (reader->held() != nullptr && h.size() >= kDirectWrite) {
    file.WriteChunk(h, std::move(reader));
    return "";
  }
  return file.WriteChunk(h, next);
}

// Writes a chunk that is checked beyond being read, decoding it as its bytes
// are read: the decoder asks for them, and each is written as it comes. A
// chunk of the data area is written after the staged ones before it, as
// every chunk there is. What the check found wrong, or "".
std::string WriteChecking(MovieFile& file, const container::ChunkCheck& check, const container::MapEntry& e,
                          const HeldChunk& h, container::ChunkReader& reader, container::Placement where) {
  if (where == container::Placement::kDataArea) file.WriteStaged(h.offset);
  file.BeginChunk(h);
  // A failed write is carried past the decoder, which must not be thrown
  // through, and raised once it is done.
  std::exception_ptr failed;
  const container::Status s = check.Read(e, reader, [&](const uint8_t* bytes, size_t n) {
    if (failed) return;
    try {
      file.AddToChunk(bytes, n);
    } catch (...) {
      failed = std::current_exception();
    }
  });
  if (failed) std::rethrow_exception(failed);
  if (std::string why = DamageIn(s); !why.empty()) return why;
  file.EndChunk(h);
  return "";
}

int RunExpand(const std::string& input, const std::string& output, const CommonOptions& common) {
  const std::string source = ReadableInput(kCommand, input);
  RequireKind(kCommand, source, FileKind::kContainer);
  auto c = std::make_shared<container::Container>();
  if (const container::Status s = container::Container::OpenFile(source, c.get()); !s.ok()) {
    Fail(kCommand, input + ": " + s.message);
  }
  // What test checks before a chunk is read, in its order, so that the
  // line is the first one test would print; nothing is written yet.
  std::vector<std::string> problems;
  container::AddMapProblems(*c, &problems);
  if (!problems.empty()) Fail(kCommand, input + ": " + problems.front());
  if (const container::Status s = c->CheckSegment(); !s.ok()) Fail(kCommand, input + ": " + s.message);
  container::ChunkCheck check;
  std::unique_ptr<container::MoviePlan> plan;
  if (const container::Status s =
          container::MoviePlan::Make(*c, &plan, [&](const hostkit::Movie& m) { check.Learn(m); });
      !s.ok()) {
    Fail(kCommand, input + ": " + s.message);
  }
  const hostkit::ByteOrder order = plan->order();
  const std::vector<HeldChunk>& held = plan->chunks();
  const int32_t last = plan->last();
  const uint64_t fileSize = plan->fileSize();

  TempOutput out(kCommand, output, common.force, input);
  if (!out.ok()) Fail(kCommand, out.error());
  out.TakeModeAndTimeOf(input);
  bool completed = false;
  Progress::Start(ChooseProgressStyle(common.quiet, common.noProgress), "expanding", fileSize);
  struct EndProgress {
    const bool& completed;
    ~EndProgress() { Progress::Finish(completed); }
  } endProgress{completed};
  {
    MovieFile file(out.path(), output == "-" ? "standard output" : output, order, fileSize, common.threads != 1);
    file.WriteHead(last, held, fileSize);
    // The structures are in memory by now; every other chunk is read from
    // the container, in the order that reads it once. So are the chunks
    // the movie does not hold but the container does (indices 0 and 1):
    // read to be checked, as test reads them. (Entry 2's segment was
    // walked above.)
    struct Step {
      const container::MapEntry* entry;
      const HeldChunk* chunk;  // null: checked, not written
    };
    std::vector<Step> steps;
    std::vector<int32_t> reads;
    for (const int32_t index : c->ReadOrder()) {
      const HeldChunk* h = plan->Find(index);
      if (h == nullptr && index >= container::kSegmentIndex) continue;
      steps.push_back({c->Find(index), h});
      if (h == nullptr || !container::ReadWhole(h->tag)) reads.push_back(index);
    }
    container::ReadAhead ahead(*c, std::move(reads), common.threads);
    HeldCheck heldCheck(check, common.threads != 1);
    const auto fail = [&](size_t k, std::string why) {
      // Damage found on the checking thread in an earlier chunk is named
      // first, as it would be were it checked on this one.
      if (std::string earlier = heldCheck.FirstDamage(k); !earlier.empty()) why = std::move(earlier);
      // What came before is written first, as a failed write is reported
      // before a later read's failure.
      file.WriteStaged(UINT64_MAX);
      file.Settle();
      Fail(kCommand, input + ": " + why);
    };
    for (size_t k = 0; k < steps.size(); ++k) {
      const Step& step = steps[k];
      const HeldChunk* h = step.chunk;
      if (heldCheck.failed()) fail(k, "");
      std::string why;
      if (h != nullptr && container::ReadWhole(h->tag)) {
        why = file.StageChunk(*h, [&](uint64_t at, uint8_t* dest, size_t n) {
          return h->bytes->Read(at, dest, n) == tav::kOk ? std::string() : h->bytes->lastError();
        });
      } else {
        std::unique_ptr<container::ChunkReader> reader;
        container::Placement where{};
        container::Status s = ahead.Open(step.entry->index, &reader, &where);
        const bool looked = check.LooksInto(*step.entry);
        if (!s) {
          why = s.message;
        } else if (h == nullptr) {
          why = DamageIn(check.Read(*step.entry, *reader, {}));
        } else if (looked && reader->held() == nullptr) {
          why = WriteChecking(file, check, *step.entry, *h, *reader, where);
        } else {
          // Held whole, it is checked where it is, beside its writing.
          std::shared_ptr<container::ChunkReader> shared = std::move(reader);
          if (looked) heldCheck.Add(k, *step.entry, shared);
          why = WriteRead(file, *h, std::move(shared), where);
        }
      }
      if (!why.empty()) fail(k, std::move(why));
    }
    // Every check is done before the movie is put in place.
    if (std::string why = heldCheck.FirstDamage(steps.size()); !why.empty()) fail(steps.size(), std::move(why));
    file.Close();
  }
  completed = true;
  Progress::Finish(true);
  if (!out.Commit()) Fail(kCommand, out.error());
  if (!common.quiet) {
    ChunkTally tally;
    for (const HeldChunk& h : held) {
      ++tally.chunks;
      tally.bytes += h.size();
    }
    std::fprintf(stderr, "%s: %s\n", output.c_str(), TallyText(tally).c_str());
  }
  return 0;
}

}  // namespace

void SetupExpand(CLI::App& app, CommonOptions& common) {
  struct Options {
    std::vector<std::string> inputs;
    std::string output;
    std::string outputDir;
  };
  auto o = std::make_shared<Options>();
  CLI::App* sub = app.add_subcommand("expand", "rebuild movie files from containers");
  // Each input is opened in its turn, and one that is missing fails alone.
  sub->add_option("CONTAINER", o->inputs, "the containers")->required();
  sub->add_option("-o,--output", o->output, "the movie file to write (one input only; default: CONTAINER.pkmv)");
  sub->add_option("--output-dir", o->outputDir, "write each movie file into this folder");
  AddOutputFlags(sub, common);
  SetExample(sub,
             "  zorb expand movie.zorb -o again.pkmv\n"
             "  zorb expand *.zorb --output-dir rebuilt     writes rebuilt/NAME.pkmv for each");
  sub->callback([o, &common]() {
    const std::vector<std::string> outputs = OutputNames(kCommand, o->inputs, o->output, o->outputDir, ".pkmv");
    ForEachInput(kCommand, o->inputs.size(), [&](size_t i) {
      if (o->output.empty() && outputs[i] == o->inputs[i]) {
        Fail(kCommand, o->inputs[i] + ": its output would have its own name; name one with -o", kExitUsage);
      }
      RunExpand(o->inputs[i], outputs[i], common);
    });
  });
}

}  // namespace zorb::cli
