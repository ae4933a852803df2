// The module's one class, ZorbFile, and its registration interface.
#pragma once

#include "module/host/host_registry.h"
#include "module/shell/interface_object.h"

namespace zorb {

inline constexpr TavId kCLSID_ZorbFile{0x076ecba2, 0x0921, 0x49b5, {0x87, 0x6f, 0x92, 0x03, 0x04, 0x1c, 0xfd, 0x52}};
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
