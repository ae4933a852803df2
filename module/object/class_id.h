// The identifier of the module's one class, ZorbFile. The run creates
// objects of its own class through the host (a memory or forwarding stream
// is a ZorbFile object reached through its stream interface), so the
// identifier sits below everything that does.
#pragma once

#include "module/host/tav_types.h"

namespace zorb {

inline constexpr tav::TavId kCLSID_ZorbFile{
    0x076ecba2, 0x0921, 0x49b5, {0x87, 0x6f, 0x92, 0x03, 0x04, 0x1c, 0xfd, 0x52}};

}  // namespace zorb
