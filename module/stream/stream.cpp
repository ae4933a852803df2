/*
 * Implements one stream interface in two modes. In memory mode, reads and writes copy between the
 * caller's buffer and a host handle at a position kept in the stream state, and a write past the
 * end grows the handle. In forwarding mode, calls go to a target stream that keeps its own
 * position; Open also moves it to the base, and Write can first check a bound. A mode must be set
 * before other calls, and a memory stream must be opened before data or position can be used.
 */
#include "module/stream/stream.h"

#include <cstring>

#include "module/object/guards.h"

namespace zorb {

namespace {

// Relies on the range check Open makes first: whatever is not one of the two named modes is
// treated as write.
bool ModeAllowed(int32_t mode, int32_t readable, int32_t writable) {
  switch (mode) {
    case kStreamModeRead:
      return readable != 0;
    case kStreamModeReadWrite:
      return readable != 0 && writable != 0;
    default:
      return writable != 0;
  }
}

}  // namespace

// A stream that was never given a mode has no target; it answers as closed.
#define FORWARD(call)                                                           \
  do {                                                                          \
    if (Forwarding()) return S().target ? S().target->call : kErrStreamNotOpen; \
  } while (0)

Result ZorbFile_ITavStream::SetMemoryMode(HostHandles* manager, TavHandle handle, int32_t readable, int32_t writable) {
  StreamState& s = S();
  s.streamMode = 1;
  s.handleManager = manager;
  s.handle = handle;
  s.readable = readable;
  s.writable = writable;
  s.position = 0;
  s.openMode = -1;
  return kOk;
}

// Clears the bound and the refusal mark, so SetForwardingRoom has to come after this call. The
// target is not moved until Open.
Result ZorbFile_ITavStream::SetForwardingMode(ITavStream* target, uint32_t base) {
  S().streamMode = 0;
  S().target = target;
  S().base = base;
  S().bounded = 0;
  S().roomExceeded = 0;
  return kOk;
}

Result ZorbFile_ITavStream::SetForwardingRoom(uint32_t room) {
  S().bounded = 1;
  S().room = room;
  return kOk;
}

int32_t ZorbFile_ITavStream::RoomExceeded() { return S().roomExceeded; }

Result ZorbFile_ITavStream::Open(int32_t mode, uint32_t option) {
  StreamState& s = S();
  if (Forwarding()) {
    if (s.target == nullptr) return kErrStreamNotOpen;
    const Result r = s.target->Open(mode, option);
    if (r != kOk) return r;
    // Positions are the target's own, not relative to base; GetPosition and SetPosition pass them
    // through unchanged.
    return s.target->SetPosition(s.base);
  }
  if (IsOpen()) return kErrStreamAlreadyOpen;
  if (mode < kStreamModeRead || mode > kStreamModeWrite) return kErrStreamBadMode;
  if (!ModeAllowed(mode, s.readable, s.writable)) return kErrStreamNoAccess;
  s.openMode = mode;
  s.openOption = option;
  s.position = 0;
  return kOk;
}

// In forwarding mode FORWARD returns from the method, so what follows it here and in the other
// methods is for memory mode.
Result ZorbFile_ITavStream::Close() {
  FORWARD(Close());
  if (!IsOpen()) return kErrStreamNotOpen;
  // The handle and the permissions stay set, so the stream can be opened again and starts at 0.
  S().openMode = -1;
  return kOk;
}

// `got` decides what a short read does. With 10 bytes, position 8 and count 5, a caller that
// passes it receives 2 bytes and kOk; one that passes null gets kErrEndOfStream and no data.
Result ZorbFile_ITavStream::CopyOut(void* buffer, uint32_t count, uint32_t* got, bool advance) {
  StreamState& s = S();
  if (got != nullptr) *got = 0;
  if (!IsOpen()) return kErrStreamNotOpen;
  if (s.readable == 0) return kErrStreamNoAccess;
  const uint32_t size = s.handleManager->GetHandleSize(s.handle);
  // Must precede the subtraction below, which is unsigned and would wrap for a position past the
  // end. At the end, even a zero count fails.
  if (s.position >= size) return kErrEndOfStream;
  if (count > size - s.position) {
    if (got == nullptr) return kErrEndOfStream;
    count = size - s.position;
  }
  if (count > 0) {
    LockedHandle locked(s.handleManager, s.handle);
    if (locked.bytes() == nullptr) return kErrOutOfMemory;
    std::memcpy(buffer, locked.bytes() + s.position, count);
  }
  if (got != nullptr) *got = count;
  if (advance) s.position += count;
  return kOk;
}

Result ZorbFile_ITavStream::Read(void* buffer, uint32_t count, uint32_t* got) {
  FORWARD(Read(buffer, count, got));
  return CopyOut(buffer, count, got, true);
}

Result ZorbFile_ITavStream::Peek(void* buffer, uint32_t count, uint32_t* got) {
  FORWARD(Peek(buffer, count, got));
  return CopyOut(buffer, count, got, false);
}

Result ZorbFile_ITavStream::Write(const void* buffer, uint32_t count, uint32_t* written) {
  StreamState& s = S();
  // A null target skips the check and is answered by FORWARD as not open.
  if (Forwarding() && s.bounded != 0 && s.target != nullptr) {
    // Checked before the target sees the write, so nothing past the bound
    // is written and no 32-bit position of the target wraps.
    uint32_t at = 0;
    if (const Result r = s.target->GetPosition(&at); r != kOk) return r;
    // Computed in 64 bits, signed, so neither a position before base nor a large count wraps. With
    // base 1000, room 500 and the target at 1400, 100 bytes end exactly at the bound and pass; 101
    // are refused.
    if (static_cast<int64_t>(at) - s.base + count > static_cast<int64_t>(s.room)) {
      if (written != nullptr) *written = 0;
      s.roomExceeded = 1;
      return kErrDataAreaFull;
    }
  }
  FORWARD(Write(buffer, count, written));
  if (!IsOpen()) return kErrStreamNotOpen;
  if (s.writable == 0) return kErrStreamNoAccess;
  if (written != nullptr) *written = 0;
  const uint32_t size = s.handleManager->GetHandleSize(s.handle);
  const uint64_t end = static_cast<uint64_t>(s.position) + count;
  Result result = kOk;
  if (end > size) {
    // The range test comes first, so the narrowed size is passed on only when it fits in 32 bits.
    const bool grown = end <= UINT32_MAX && s.handleManager->SetHandleSize(s.handle, static_cast<uint32_t>(end)) != 0;
    if (!grown) {
      // With a count location, what fits before the old end is still written.
      if (written == nullptr || s.position >= size) return kErrOutOfMemory;
      count = size - s.position;
      result = kErrOutOfMemory;
    }
  }
  if (count > 0) {
    // Locked only after the resize, so the address belongs to the handle at its final size.
    LockedHandle locked(s.handleManager, s.handle);
    if (locked.bytes() == nullptr) return kErrOutOfMemory;
    std::memcpy(locked.bytes() + s.position, buffer, count);
  }
  if (written != nullptr) *written = count;
  // Also moves after a partial write: with size 10, position 8, count 5 and failed growth, 2 bytes
  // are written, the position becomes 10 and kErrOutOfMemory is returned.
  s.position += count;
  return result;
}

Result ZorbFile_ITavStream::GetPosition(uint32_t* position) {
  FORWARD(GetPosition(position));
  if (!IsOpen()) return kErrStreamNotOpen;
  *position = S().position;
  return kOk;
}

Result ZorbFile_ITavStream::SetPosition(uint32_t position) {
  FORWARD(SetPosition(position));
  if (!IsOpen()) return kErrStreamNotOpen;
  // A position past the end is accepted: a read there reports end of stream, while a write tries
  // to grow the handle.
  S().position = position;
  return kOk;
}

Result ZorbFile_ITavStream::GetSize(uint32_t* size) {
  FORWARD(GetSize(size));
  if (!IsOpen()) return kErrStreamNotOpen;
  *size = S().handleManager->GetHandleSize(S().handle);
  return kOk;
}

// Writes in memory mode go straight to the handle, so nothing is pending; this succeeds even on a
// closed stream.
Result ZorbFile_ITavStream::Flush() {
  FORWARD(Flush());
  return kOk;
}

Result ZorbFile_ITavStream::GetModes(int32_t* mode, uint32_t* option) {
  FORWARD(GetModes(mode, option));
  if (!IsOpen()) return kErrStreamNotOpen;
  if (mode != nullptr) *mode = S().openMode;
  if (option != nullptr) *option = S().openOption;
  return kOk;
}

#undef FORWARD

}  // namespace zorb
