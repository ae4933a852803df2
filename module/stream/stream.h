// ZorbFile_ITavStream: the module's own ITavStream, in memory mode over a
// host handle or in forwarding mode onto another stream. Its state lives in
// the instance variables of the object it belongs to.
#pragma once

#include "module/object/interface_object.h"
#include "module/stream/stream_state.h"
#include "module/stream/stream_table.h"

namespace zorb {

class ZorbFile_ITavStream final : public InterfaceObject<StreamTable, ZorbFile_ITavStream> {
 public:
  Result Open(int32_t mode, uint32_t option) override;
  Result Close() override;
  Result Read(void* buffer, uint32_t count, uint32_t* got) override;
  Result Peek(void* buffer, uint32_t count, uint32_t* got) override;
  Result Write(const void* buffer, uint32_t count, uint32_t* written) override;
  Result GetPosition(uint32_t* position) override;
  Result SetPosition(uint32_t position) override;
  Result GetSize(uint32_t* size) override;
  Result Flush() override;
  Result GetModes(int32_t* mode, uint32_t* option) override;
  Result SetMemoryMode(HostHandles* manager, TavHandle handle, int32_t readable, int32_t writable) override;
  Result SetForwardingMode(ITavStream* target, uint32_t base) override;
  Result SetForwardingRoom(uint32_t room) override;
  int32_t RoomExceeded() override;

 private:
  StreamState& S() const { return StreamStateOf(instance); }
  bool Forwarding() const { return S().streamMode == 0; }
  bool IsOpen() const { return S().openMode != -1; }
  // Read and Peek differ only in whether the position moves.
  Result CopyOut(void* buffer, uint32_t count, uint32_t* got, bool advance);
};

}  // namespace zorb
