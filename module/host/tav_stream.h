// The stream interface of the architecture, and the host output stream's two
// extra operations.
#pragma once

#include "module/host/tav_unknown.h"

namespace tav {

// Open options: the second argument of ITavStream::Open. What they mean is
// up to the host's streams; the module's own stream keeps the option to
// report it in GetModes, and a forwarding stream passes it on. These are the
// three the module passes.
inline constexpr uint32_t kOpenOptionNone = 0;    // a chunk read once, in order
inline constexpr uint32_t kOpenOptionWhole = 1;   // the standard compressor's input and output
inline constexpr uint32_t kOpenOptionStream = 2;  // piecewise use: pieces, memory streams, host files

// Implemented by the host (file and chunk streams) and by the module (memory
// and forwarding streams). Counts and positions are unsigned 32-bit; an
// optional count location may be null. A stream hands out nothing, so no
// operation leaves the caller anything to release. kErrStreamNotOpen below
// means a closed stream; a host output stream (below) answers GetPosition,
// SetPosition and GetSize open or closed.
struct ITavStream : ITavUnknown {
  // Opens with kStreamModeRead, kStreamModeReadWrite or kStreamModeWrite and
  // one of the open options. kErrStreamAlreadyOpen on an open stream (a host
  // output stream accepts a second Open instead), kErrStreamBadMode for
  // another mode, kErrStreamNoAccess for a mode the stream does not permit.
  virtual Result Open(int32_t mode, uint32_t option) = 0;
  // Ends the open state; the bytes stay. kErrStreamNotOpen on a closed stream.
  virtual Result Close() = 0;
  // Reads up to count bytes at the position and advances it. With `got`, a
  // read near the end is shortened and succeeds; without it, asking for more
  // than remains is kErrEndOfStream and copies nothing. At the end:
  // kErrEndOfStream with *got = 0. kErrStreamNotOpen, kErrStreamNoAccess.
  virtual Result Read(void* buffer, uint32_t count, uint32_t* got) = 0;
  // As Read, without moving the position.
  virtual Result Peek(void* buffer, uint32_t count, uint32_t* got) = 0;
  // Writes count bytes at the position, growing the stream as needed, and
  // advances it. kErrOutOfMemory (or the host's kErrFileIo) when it cannot
  // grow; with `written`, what fitted is written first and counted.
  // kErrStreamNotOpen, kErrStreamNoAccess.
  virtual Result Write(const void* buffer, uint32_t count, uint32_t* written) = 0;
  // The position, in bytes from the start. kErrStreamNotOpen.
  virtual Result GetPosition(uint32_t* position) = 0;
  // Moves the position anywhere, also past the end (a later Write fills the
  // gap). kErrStreamNotOpen.
  virtual Result SetPosition(uint32_t position) = 0;
  // The size in bytes. kErrStreamNotOpen.
  virtual Result GetSize(uint32_t* size) = 0;
  // Hands buffered bytes on to where the stream keeps them; succeeds open or
  // closed. A host stream may fail with kErrFileIo.
  virtual Result Flush() = 0;
  // The mode and option of the open stream; either place may be null.
  // kErrStreamNotOpen.
  virtual Result GetModes(int32_t* mode, uint32_t* option) = 0;
};
TAV_INTERFACE_ID(ITavStream, 0xdfa94f05, 0xe6bc, 0x442f, {0x9f, 0x98, 0x41, 0x71, 0x16, 0x43, 0x72, 0x30});

// Host-implemented: the stream a module writes its output to offers two
// further operations, in the table places right after GetModes.
// It is reached through the ITavStream pointer the module is given, so it
// shares that interface's identifier.
struct HostOutputStream : ITavStream {
  inline static constexpr int32_t kSeekFromStart = 0;
  inline static constexpr int32_t kSeekFromCurrent = 1;
  // Moves the position by `offset` from the start (origin 0) or from the
  // current position (origin 1); works open or closed. kErrBadParameter for
  // another origin or a position outside 0 to 4 GiB, kErrFileIo when the
  // host cannot move.
  virtual Result Seek(int32_t offset, int32_t origin) = 0;
  // Makes the stream's end `size`, growing it with zero bytes or cutting it;
  // works open or closed and leaves the position alone. kErrFileIo when the
  // file cannot be resized.
  virtual Result SetSize(uint32_t size) = 0;
};
template <>
struct InterfaceId<HostOutputStream> : InterfaceId<ITavStream> {};

}  // namespace tav
