// Identifiers of the host kit's own: every interface's identifier is
// declared beside the interface (tav::kIIDOf).
#pragma once

#include "module/host/compressors.h"
#include "module/host/host_media.h"
#include "module/host/host_movie.h"
#include "module/host/host_registry.h"
#include "module/host/host_services.h"
#include "module/host/plenk_file_compress.h"

namespace hostkit {

// Answered only by the host's own attribute sets, so that the registry can
// tell one of them (which it can copy) from a foreign implementation.
inline constexpr tav::TavId kIID_HostAttributeSet{
    0x7c1e5a90, 0x3b2d, 0x4e6f, {0x91, 0x0a, 0x5d, 0x2c, 0x84, 0xe7, 0x16, 0x3b}};

}  // namespace hostkit
