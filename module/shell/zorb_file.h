// The module's one class, ZorbFile, as the host sees it: its flags and its
// registration interface.
#pragma once

#include "module/host/host_registry.h"
#include "module/object/class_id.h"
#include "module/object/interface_object.h"

namespace zorb {

// Handed to the host unchanged; their meaning is the host's.
inline constexpr uint32_t kZorbFileClassFlags = 0x0C0000C0;
inline constexpr uint32_t kZorbFileInterfaceFlags = 0x02000000;
inline constexpr uint32_t kClassRecordInterfaceFlags = 1;

class ZorbFile_ITavRegister final : public InterfaceObject<ITavRegister, ZorbFile_ITavRegister> {
 public:
  // Enters (ZorbFile, ITavPlenkFileCompress) in the host's registry.
  Result Register(HostRegistry* registry, HostAttributes* moduleAttributes) override;
};

}  // namespace zorb
