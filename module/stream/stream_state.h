// The fields of a ZorbFile object in its role as a stream. They open the
// object's instance variables, right after the host's header, so the stream
// reaches them from the object alone.
#pragma once

#include <cstddef>

#include "module/host/host_services.h"
#include "module/host/tav_stream.h"

namespace zorb {

using namespace tav;

// Memory mode over a host handle, or forwarding mode onto another stream.
struct StreamState {
  uint32_t streamMode;  // 0 forwarding, 1 memory
  TavHandle handle;
  HostHandles* handleManager;  // no reference held
  uint32_t position;
  int32_t readable;
  int32_t writable;
  int32_t openMode;  // -1 closed
  uint32_t openOption;
  ITavStream* target;  // no reference held
  uint32_t base;
  // Forwarding: when `bounded`, a write may end at most `room` bytes past
  // base; `roomExceeded` tells that one was refused.
  int32_t bounded;
  uint32_t room;
  int32_t roomExceeded;
};

inline StreamState& StreamStateOf(TavObject* object) {
  return *reinterpret_cast<StreamState*>(reinterpret_cast<std::byte*>(object) + sizeof(TavObject));
}

// The permission flags of a memory stream (SetMemoryMode, NewMemoryStream).
inline constexpr int32_t kMemoryReadable = 1;
inline constexpr int32_t kMemoryWritable = 1;
inline constexpr int32_t kMemoryReadOnly = 0;  // as the writable flag

}  // namespace zorb
