// The open, close and position rules shared by the host's output streams
// (over a file, over memory), written once; a subclass supplies the storage.
//
// What every host output stream does:
// - Its content and its position survive Close and Open: the module's writer
//   opens and closes the output around every piece it writes and expects to
//   continue where it stopped. Open never truncates and never moves the
//   position.
// - Open while open succeeds; the stream then allows what either opening
//   asked for (read, write or both), and the next Close closes it.
// - GetPosition, SetPosition, Seek, GetSize, SetSize and Flush work open or
//   closed; Read, Peek, Write, Close and GetModes need it open.
// - Read and Peek need read access (modes 0 and 1), Write needs write access
//   (modes 1 and 2), and so does SetSize on an open stream:
//   kErrStreamNoAccess otherwise.
// - A write past the end grows the stream; bytes between the old end and
//   the write are zero.
// - Positions and sizes are 32-bit: a write that would end past 4 GiB - 1
//   fails with kErrFileIo, a Seek outside them with kErrBadParameter.
// - The fault plan can fail each Read and Peek (kFileRead), Write
//   (kFileWrite), SetPosition and Seek (kFileSeek) and SetSize (kFileResize);
//   a failed call changes nothing and returns kErrFileIo.
#pragma once

#include <cstdint>

#include "hostkit/memory/accounting.h"
#include "hostkit/object.h"
#include "module/host/tav_stream.h"

namespace hostkit {

class StreamBase : public Object<tav::HostOutputStream> {
 public:
  tav::Result Open(int32_t mode, uint32_t option) override;
  tav::Result Close() override;
  tav::Result Read(void* buffer, uint32_t count, uint32_t* got) override;
  tav::Result Peek(void* buffer, uint32_t count, uint32_t* got) override;
  tav::Result Write(const void* buffer, uint32_t count, uint32_t* written) override;
  tav::Result GetPosition(uint32_t* position) override;
  tav::Result SetPosition(uint32_t position) override;
  tav::Result GetSize(uint32_t* size) override;
  tav::Result Flush() override;
  tav::Result GetModes(int32_t* mode, uint32_t* option) override;
  tav::Result Seek(int32_t offset, int32_t origin) override;
  tav::Result SetSize(uint32_t size) override;

  bool isOpen() const { return canRead_ || canWrite_; }

 protected:
  StreamBase(Accounting& accounting, FaultPlan& faults) : Object(accounting), faults_(faults) {}

  // The storage. Each returns kOk or a failure and leaves the content as it
  // was on failure.
  // Makes the storage ready for reading, and for writing when `write`.
  virtual tav::Result Acquire(bool write) = 0;
  // The current size; works before any Acquire.
  virtual tav::Result StoredSize(uint32_t* size) = 0;
  // Copies `count` bytes at `position`, all of them inside the content.
  virtual tav::Result ReadAt(uint32_t position, void* buffer, uint32_t count) = 0;
  // Writes `count` bytes at `position`, growing the content (zero-filled
  // gap) when the write ends past it; position + count fits in 32 bits.
  virtual tav::Result WriteAt(uint32_t position, const void* buffer, uint32_t count) = 0;
  // Makes the size `size`, zero-filling or cutting; Acquire(true) comes first.
  virtual tav::Result Resize(uint32_t size) = 0;
  // Pushes buffered bytes to the storage.
  virtual tav::Result FlushStored() = 0;

 private:
  tav::Result ReadOrPeek(void* buffer, uint32_t count, uint32_t* got, bool advance);

  FaultPlan& faults_;
  bool canRead_ = false;
  bool canWrite_ = false;
  uint32_t option_ = 0;
  uint32_t position_ = 0;
};

}  // namespace hostkit
