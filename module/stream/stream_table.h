// The operation table of ZorbFile_ITavStream: the ten operations of
// ITavStream, then the two mode settings and the bound of a forwarding
// stream, which only the module calls, right after it created the object and
// before any other stream operation (RoomExceeded afterwards).
#pragma once

#include "module/host/host_services.h"
#include "module/host/tav_stream.h"

namespace zorb {

using namespace tav;

struct StreamTable : ITavStream {
  // Memory mode over `handle`, sized, resized and locked through `manager`;
  // neither is owned by the stream. Leaves the stream closed at position 0.
  virtual Result SetMemoryMode(HostHandles* manager, TavHandle handle, int32_t readable, int32_t writable) = 0;
  // Forwarding mode: every operation goes to `target` (not owned); Open also
  // places the target at `base`.
  virtual Result SetForwardingMode(ITavStream* target, uint32_t base) = 0;
  // Forwarding mode: bounds the writes to end at most `room` bytes past
  // base. A write that would end further writes nothing and fails with
  // kErrDataAreaFull, and RoomExceeded answers nonzero from then on, so a
  // compressor that turns the failure into another code cannot hide it.
  virtual Result SetForwardingRoom(uint32_t room) = 0;
  virtual int32_t RoomExceeded() = 0;

 protected:
  ~StreamTable() = default;
};

}  // namespace zorb
