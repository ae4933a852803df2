/*
 * Serves a chunk's bytes from a shared source through a position of the stream's own. Read and
 * Peek share one path, ReadOrPeek, and differ only in whether the position moves afterwards. Open
 * must come before either, and again after a Close.
 */
#include "hostkit/movie_access/chunk_stream.h"

#include <new>

namespace hostkit {

namespace {
// Answered only by the host's own chunk streams.
constexpr tav::TavId kIID_HostKitChunkStream{
    0x6e2f41d3, 0x0b7a, 0x4c19, {0x93, 0x5e, 0x18, 0x27, 0xa4, 0xc6, 0x7d, 0x02}};
}  // namespace

ChunkStream* ChunkStream::New(Accounting& accounting, FaultPlan& faults, std::shared_ptr<ChunkSource> data,
                              ByteOrder order) {
  return new (std::nothrow) ChunkStream(accounting, faults, std::move(data), order);
}

ChunkStream* ChunkStream::From(tav::ITavUnknown* object) {
  return OwnObject<ChunkStream>(object, kIID_HostKitChunkStream);
}

void* ChunkStream::FindExtraInterface(const tav::TavId& iid) {
  return tav::SameId(iid, kIID_HostKitChunkStream) ? static_cast<void*>(this) : nullptr;
}

tav::Result ChunkStream::Open(int32_t mode, uint32_t option) {
  // Checked before the mode, so a second Open leaves the position and option of the first as they
  // are.
  if (open_) return tav::kErrStreamAlreadyOpen;
  if (mode == tav::kStreamModeReadWrite || mode == tav::kStreamModeWrite) return tav::kErrStreamNoAccess;
  if (mode != tav::kStreamModeRead) return tav::kErrStreamBadMode;
  open_ = true;
  option_ = option;
  position_ = 0;
  return tav::kOk;
}

tav::Result ChunkStream::Close() {
  if (!open_) return tav::kErrStreamNotOpen;
  // The position stays where it was, and GetPosition still reports it until the next Open sets it
  // to 0.
  open_ = false;
  return tav::kOk;
}

tav::Result ChunkStream::ReadOrPeek(void* buffer, uint32_t count, uint32_t* got, bool advance) {
  if (got != nullptr) *got = 0;
  if (!open_) return tav::kErrStreamNotOpen;
  if (buffer == nullptr && count > 0) return tav::kErrBadParameter;
  // Calls refused above never reach the fault plan; a read at the end of the chunk does.
  if (faults_.ShouldFail(FaultKind::kFileRead)) return tav::kErrFileIo;
  const uint32_t end = size();
  // Must precede the subtraction below, which would wrap for a position past the end. It also
  // returns for a null source, whose size is 0, before data_ is used; even a count of 0 ends here.
  if (position_ >= end) return tav::kErrEndOfStream;
  // With 10 bytes, position 8 and count 5, only 2 remain: count becomes 2. Comparing with the
  // remainder avoids the overflow position_ + count could have.
  if (count > end - position_) {
    if (got == nullptr) return tav::kErrEndOfStream;
    count = end - position_;
  }
  if (count > 0) {
    // A failing source returns here, with the position unmoved and the count still 0.
    if (const tav::Result r = data_->Read(position_, buffer, count); r != tav::kOk) return r;
  }
  if (advance) position_ += count;
  if (got != nullptr) *got = count;
  return tav::kOk;
}

tav::Result ChunkStream::Read(void* buffer, uint32_t count, uint32_t* got) {
  return ReadOrPeek(buffer, count, got, true);
}

tav::Result ChunkStream::Peek(void* buffer, uint32_t count, uint32_t* got) {
  return ReadOrPeek(buffer, count, got, false);
}

tav::Result ChunkStream::Write(const void*, uint32_t, uint32_t* written) {
  if (written != nullptr) *written = 0;
  return tav::kErrStreamNoAccess;
}

tav::Result ChunkStream::GetPosition(uint32_t* position) {
  if (position == nullptr) return tav::kErrBadParameter;
  *position = position_;
  return tav::kOk;
}

tav::Result ChunkStream::SetPosition(uint32_t position) {
  position_ = position;
  return tav::kOk;
}

tav::Result ChunkStream::GetSize(uint32_t* size) {
  if (size == nullptr) return tav::kErrBadParameter;
  *size = this->size();
  return tav::kOk;
}

tav::Result ChunkStream::GetModes(int32_t* mode, uint32_t* option) {
  if (!open_) return tav::kErrStreamNotOpen;
  // Open admits no other mode, so none is stored.
  if (mode != nullptr) *mode = tav::kStreamModeRead;
  if (option != nullptr) *option = option_;
  return tav::kOk;
}

}  // namespace hostkit
