// The identifiers of the host kit's general compressor. A container's
// compressor table names a compressor by its identifier, so a reader needs
// them without the compressors themselves (codecs/compressors.h).
#pragma once

#include "module/host/tav_types.h"

namespace hostkit {

// The class the host creates the general compressor from.
inline constexpr tav::TavId kCLSID_DeflateCompressor{
    0xc52d05b6, 0xb16d, 0x47ce, {0xb7, 0x4e, 0x0e, 0xa4, 0x99, 0x89, 0xda, 0x1a}};
// What the general compressor reports as its identifier, and so what a
// container's compressor table lists for the chunks it compressed.
inline constexpr tav::TavId kDeflateCompressorId{
    0x4adadb81, 0x0abc, 0x4e7c, {0xb2, 0x8a, 0x37, 0x89, 0x8c, 0x28, 0x86, 0x26}};

}  // namespace hostkit
