/*
 * Checks access, arguments and 32-bit limits for a stream, then hands the actual work to the
 * storage methods of the subclass. The two access flags say whether the stream is open, and one
 * position serves reads and writes alike. Flags and position change only after the storage call
 * has succeeded, so a failed call leaves them as they were.
 */
#include "hostkit/files/stream_base.h"

#include <limits>

namespace hostkit {

namespace {

// 4294967295, held in 64 bits so that sums can be compared with it before they wrap.
constexpr uint64_t kMaxSize = std::numeric_limits<uint32_t>::max();

}  // namespace

tav::Result StreamBase::Open(int32_t mode, uint32_t option) {
  if (mode != tav::kStreamModeRead && mode != tav::kStreamModeReadWrite && mode != tav::kStreamModeWrite) {
    return tav::kErrStreamBadMode;
  }
  // Access adds up over openings: a read opening followed by a write opening gives both. The
  // result stays in locals until Acquire succeeds, so a failed second Open keeps the access
  // already granted.
  const bool read = canRead_ || mode != tav::kStreamModeWrite;
  const bool write = canWrite_ || mode != tav::kStreamModeRead;
  if (const tav::Result r = Acquire(write); r != tav::kOk) return r;
  canRead_ = read;
  canWrite_ = write;
  option_ = option;
  return tav::kOk;
}

tav::Result StreamBase::Close() {
  if (!isOpen()) return tav::kErrStreamNotOpen;
  // Stays open when the buffered bytes cannot be written, so they are not
  // lost behind the caller's back.
  if (const tav::Result r = FlushStored(); r != tav::kOk) return r;
  canRead_ = false;
  canWrite_ = false;
  return tav::kOk;
}

// A short read is allowed only when the caller can learn of it through `got`. With size 10,
// position 8 and count 5, the call yields 2 bytes and kOk with `got`, but kErrEndOfStream and no
// bytes without it.
tav::Result StreamBase::ReadOrPeek(void* buffer, uint32_t count, uint32_t* got, bool advance) {
  if (got != nullptr) *got = 0;
  if (!isOpen()) return tav::kErrStreamNotOpen;
  if (!canRead_) return tav::kErrStreamNoAccess;
  if (buffer == nullptr && count > 0) return tav::kErrBadParameter;
  if (faults_.ShouldFail(FaultKind::kFileRead)) return tav::kErrFileIo;
  uint32_t size = 0;
  if (const tav::Result r = StoredSize(&size); r != tav::kOk) return r;
  // The position may lie past the end, since SetPosition does not check it against the size. This
  // test also keeps size - position_ below from wrapping, and makes a read of 0 bytes at the end
  // fail too.
  if (position_ >= size) return tav::kErrEndOfStream;
  if (count > size - position_) {
    if (got == nullptr) return tav::kErrEndOfStream;
    count = size - position_;
  }
  if (count > 0) {
    if (const tav::Result r = ReadAt(position_, buffer, count); r != tav::kOk) return r;
  }
  if (advance) position_ += count;
  if (got != nullptr) *got = count;
  return tav::kOk;
}

tav::Result StreamBase::Read(void* buffer, uint32_t count, uint32_t* got) {
  return ReadOrPeek(buffer, count, got, true);
}

tav::Result StreamBase::Peek(void* buffer, uint32_t count, uint32_t* got) {
  return ReadOrPeek(buffer, count, got, false);
}

tav::Result StreamBase::Write(const void* buffer, uint32_t count, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (!isOpen()) return tav::kErrStreamNotOpen;
  if (!canWrite_) return tav::kErrStreamNoAccess;
  if (buffer == nullptr && count > 0) return tav::kErrBadParameter;
  if (faults_.ShouldFail(FaultKind::kFileWrite)) return tav::kErrFileIo;
  // Added in 64 bits: position 4294967290 plus 10 is 4294967300 and is refused, where a 32-bit sum
  // would wrap to 4.
  if (static_cast<uint64_t>(position_) + count > kMaxSize) return tav::kErrFileIo;
  // Writing 0 bytes past the end succeeds without growing the content.
  if (count > 0) {
    if (const tav::Result r = WriteAt(position_, buffer, count); r != tav::kOk) return r;
  }
  position_ += count;
  if (written != nullptr) *written = count;
  return tav::kOk;
}

tav::Result StreamBase::GetPosition(uint32_t* position) {
  if (position == nullptr) return tav::kErrBadParameter;
  *position = position_;
  return tav::kOk;
}

tav::Result StreamBase::SetPosition(uint32_t position) {
  if (faults_.ShouldFail(FaultKind::kFileSeek)) return tav::kErrFileIo;
  position_ = position;
  return tav::kOk;
}

tav::Result StreamBase::Seek(int32_t offset, int32_t origin) {
  int64_t target = 0;
  if (origin == kSeekFromStart) {
    target = offset;
  } else if (origin == kSeekFromCurrent) {
    target = static_cast<int64_t>(position_) + offset;
  } else {
    return tav::kErrBadParameter;
  }
  // The 64-bit target keeps its sign, so offset -8 from position 5 gives -3 and is refused instead
  // of becoming a huge position.
  if (target < 0 || static_cast<uint64_t>(target) > kMaxSize) return tav::kErrBadParameter;
  if (faults_.ShouldFail(FaultKind::kFileSeek)) return tav::kErrFileIo;
  position_ = static_cast<uint32_t>(target);
  return tav::kOk;
}

tav::Result StreamBase::GetSize(uint32_t* size) {
  if (size == nullptr) return tav::kErrBadParameter;
  *size = 0;
  return StoredSize(size);
}

tav::Result StreamBase::SetSize(uint32_t size) {
  // An open stream resizes only when it may write; a closed one is the
  // host's to shape.
  if (isOpen() && !canWrite_) return tav::kErrStreamNoAccess;
  if (faults_.ShouldFail(FaultKind::kFileResize)) return tav::kErrFileIo;
  // A closed stream may not have its storage ready for writing, and Resize relies on that. The
  // access flags stay untouched, so a closed stream is still closed afterwards.
  if (const tav::Result r = Acquire(true); r != tav::kOk) return r;
  return Resize(size);
}

tav::Result StreamBase::Flush() { return FlushStored(); }

tav::Result StreamBase::GetModes(int32_t* mode, uint32_t* option) {
  if (!isOpen()) return tav::kErrStreamNotOpen;
  if (mode != nullptr) {
    *mode = !canWrite_ ? tav::kStreamModeRead : !canRead_ ? tav::kStreamModeWrite : tav::kStreamModeReadWrite;
  }
  if (option != nullptr) *option = option_;
  return tav::kOk;
}

}  // namespace hostkit
