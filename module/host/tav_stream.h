// The stream interface of the architecture, and the host output stream's two
// extra operations.
#pragma once

#include "module/host/tav_unknown.h"

namespace tav {

inline constexpr TavId kIID_ITavStream{0xdfa94f05, 0xe6bc, 0x442f, {0x9f, 0x98, 0x41, 0x71, 0x16, 0x43, 0x72, 0x30}};

// Implemented by the host (file and chunk streams) and by the module (memory
// and forwarding streams). Counts and positions are unsigned 32-bit; an
// optional count location may be null.
struct ITavStream : ITavUnknown {
  // Opens with kStreamModeRead, kStreamModeReadWrite or kStreamModeWrite; the
  // option is the opener's, kept or passed on. kErrStreamAlreadyOpen,
  // kErrStreamBadMode, kErrStreamNoAccess.
  virtual Result Open(int32_t mode, uint32_t option) = 0;
  // kErrStreamNotOpen on a closed stream.
  virtual Result Close() = 0;
  // Reads up to count bytes. With `got`, a read near the end is shortened and
  // succeeds; without it, asking for more than remains is kErrEndOfStream.
  // At the end: kErrEndOfStream with *got = 0.
  virtual Result Read(void* buffer, uint32_t count, uint32_t* got) = 0;
  // As Read, without moving the position.
  virtual Result Peek(void* buffer, uint32_t count, uint32_t* got) = 0;
  // Writes count bytes at the position, growing the stream as needed.
  virtual Result Write(const void* buffer, uint32_t count, uint32_t* written) = 0;
  virtual Result GetPosition(uint32_t* position) = 0;
  virtual Result SetPosition(uint32_t position) = 0;
  virtual Result GetSize(uint32_t* size) = 0;
  virtual Result Flush() = 0;
  // The mode and option of the open stream; either place may be null.
  virtual Result GetModes(int32_t* mode, uint32_t* option) = 0;
};

// Host-implemented: the stream a module writes its output to offers two
// further operations, in the table places right after GetModes.
struct HostOutputStream : ITavStream {
  inline static constexpr int32_t kSeekFromStart = 0;
  inline static constexpr int32_t kSeekFromCurrent = 1;
  // Moves the position by `offset` from the start (origin 0) or from the
  // current position (origin 1); works open or closed.
  virtual Result Seek(int32_t offset, int32_t origin) = 0;
  // Makes the stream's end `size`, growing it with zero bytes or cutting it;
  // works open or closed and leaves the position alone.
  virtual Result SetSize(uint32_t size) = 0;
};

}  // namespace tav
