// A buffered host output stream over a file on disk, following the rules of
// stream_base.h.
//
// The file is opened on the first Open (or SetSize), for reading only when
// only reading was asked for and for reading and writing (created when
// missing) otherwise; the descriptor stays open until the last Release, so
// content and position outlive every Close. Small reads are served from a
// read-ahead window and small writes gather in a write buffer of their own,
// so the module's many small calls do not each become a system call and a
// caller that reads in one place and writes in another (the writer moving
// its data area down) keeps both buffers. Buffered bytes reach the file on
// Flush, on Close, before a resize and on the last Release; while writes are
// held (HoldWrites), only when the buffer fills, when a write lands outside
// it, before a resize, on the last Release and when the hold ends.
//
// Given a pipeline with workers (WriteBehindOn), a file written in full
// buffers is written behind the caller: from the first full buffer on, each
// one is handed to a write job while the caller fills the next (a long
// write is copied through the buffers too). One job at a time writes every
// buffer handed over, in order, so the workers never contend for the file,
// and buffers that follow one another in the file go out in one call;
// a caller that needs a buffer back runs that job itself when no worker has
// started it, and writes itself, in order, what a failed or unposted job
// left. Reads see the buffers not yet written; reads that refill the
// window where it ended have the next windows read by jobs ahead of them
// (only bytes the file holds; a later write into one discards it). Flush, Close, a resize, the
// end of a hold and the last Release wait for every write, and a failure is
// reported, with the system's reason, by the call that waited, as without
// workers.
//
// Threads: every method on the one thread that uses the stream; the write
// jobs on the pipeline's workers, or on that thread when it helps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "hostkit/files/file_descriptor.h"
#include "hostkit/files/io_buffer.h"
#include "hostkit/files/stream_base.h"

namespace hostkit {

class Pipeline;

class FileStream final : public StreamBase {
 public:
  // Bytes in each of the two buffers.
  static constexpr uint32_t kBufferSize = 256 * 1024;

  // A closed stream over `path`, with one reference for the caller; null
  // when memory runs out. Touches nothing on disk until it is opened.
  static FileStream* New(Accounting& accounting, FaultPlan& faults, std::string path);

  const std::string& path() const { return path_; }
  // While held, Close and Flush leave a partly filled write buffer waiting
  // instead of writing it: the module opens and closes its output around
  // every piece it writes, and a system call for each would cost more than a
  // small piece does. Reads through the stream, its size and position see
  // the held bytes all along. Ending the hold writes them out and returns
  // what that write returned, so the host hears of a failure before it
  // trusts the file. Nobody else may read the file by path while it is held.
  tav::Result HoldWrites(bool hold);
  // Writes full buffers behind the caller as jobs of `pipeline`, which must
  // outlive the stream; null, or a pipeline without workers, writes them on
  // the caller's thread. Set before the first write.
  void WriteBehindOn(Pipeline* pipeline) { pipeline_ = pipeline; }
  // The number of write system calls so far.
  uint64_t writes() const { return writes_.load(); }
  // What the last failing system call or check was, with the path, for a
  // message to the user; "" when nothing failed.
  const std::string& lastError() const { return lastError_; }

 protected:
  tav::Result Acquire(bool write) override;
  tav::Result StoredSize(uint32_t* size) override;
  tav::Result ReadAt(uint32_t position, void* buffer, uint32_t count) override;
  tav::Result WriteAt(uint32_t position, const void* buffer, uint32_t count) override;
  tav::Result Resize(uint32_t size) override;
  tav::Result FlushStored() override;

 private:
  FileStream(Accounting& accounting, FaultPlan& faults, std::string path);
  ~FileStream() override;

  tav::Result Fail(const char* what, int error);
  tav::Result FailSize();
  // Reads [position, position + count) from the file, zeros past its end,
  // then lays the unwritten write buffer over it.
  tav::Result ReadThrough(uint32_t position, uint8_t* buffer, uint32_t count);
  tav::Result WriteFully(uint32_t position, const uint8_t* buffer, uint32_t count);
  // Keeps the read window equal to the content after a write.
  void PatchWindow(uint32_t position, const uint8_t* data, uint32_t count);
  bool EnsureBuffers();
  // Writes the write buffer to the file, held or not: behind the caller
  // once it writes there, and then, with `reach`, waits until the file has
  // every byte written so far.
  tav::Result WritePending(bool reach = true);
  // Hands the write buffer to the jobs behind the caller, starting them on
  // the first full buffer; false when they do not run (nothing changed).
  bool WriteBehind(tav::Result* r);
  // Waits until the file has every byte handed behind the caller.
  tav::Result Drain();
  // Posts reads of the windows after the current one, as far as the file
  // holds them and there is room.
  void ReadAhead();

  std::string path_;
  std::string lastError_;
  FileDescriptor fd_;
  bool writable_ = false;
  bool holding_ = false;
  // For the phase account: the first write over earlier content (the
  // module's header), the first read (its move of the data area), and the
  // resize after it.
  bool overwrote_ = false;
  bool read_ = false;
  std::atomic<uint64_t> writes_{0};
  // The writes behind the caller, once a full buffer went there.
  Pipeline* pipeline_ = nullptr;
  class Behind;
  std::unique_ptr<Behind> behind_;
  bool behindFailed_ = false;  // they could not start: writes stay here
  // The windows read ahead of sequential reads.
  class Ahead;
  std::unique_ptr<Ahead> ahead_;
  bool aheadFailed_ = false;
  // The content's size, including bytes still in the write buffer.
  uint32_t size_ = 0;

  // Read-ahead: bytes [windowStart_, windowStart_ + windowLength_), always
  // equal to the content.
  IoBuffer window_;
  uint32_t windowStart_ = 0;
  uint32_t windowLength_ = 0;
  // Written but not yet in the file: [pendingStart_, pendingStart_ + pendingLength_).
  IoBuffer pending_;
  uint32_t pendingStart_ = 0;
  uint32_t pendingLength_ = 0;
};

}  // namespace hostkit
