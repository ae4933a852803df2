// The identifier of each interface type, for Object's QueryInterface.
#pragma once

#include "module/host/compressors.h"
#include "module/host/host_media.h"
#include "module/host/host_movie.h"
#include "module/host/host_registry.h"
#include "module/host/host_services.h"
#include "module/host/plenk_file_compress.h"

namespace hostkit {

// Identifiers the host gives its own interfaces; the module never asks for
// them.
inline constexpr tav::TavId kIID_HostCallback{0x036cd8ed, 0xd68d, 0x424f, {0x9f, 0x93, 0xf4, 0x71, 0x2b, 0x03, 0x53, 0xfe}};
inline constexpr tav::TavId kIID_HostAllocator{0x6cbf48b5, 0x3687, 0x4d8c, {0xad, 0xeb, 0x93, 0x73, 0xb4, 0x50, 0x12, 0x23}};
inline constexpr tav::TavId kIID_HostRegistry{0x06ea6fe9, 0x61a7, 0x431e, {0x82, 0xbd, 0xfc, 0xee, 0xa4, 0x94, 0x29, 0x63}};
inline constexpr tav::TavId kIID_HostAttributes{0xb767d670, 0xf32a, 0x4427, {0x85, 0xfd, 0xe8, 0x98, 0xde, 0xc6, 0xc0, 0x6e}};
inline constexpr tav::TavId kIID_HostMovie{0x24feed95, 0xa888, 0x47d2, {0xa7, 0x74, 0x82, 0xc3, 0x02, 0xd8, 0xd9, 0x61}};
inline constexpr tav::TavId kIID_HostCastLib{0xea4031ba, 0x0a3f, 0x4e18, {0xbd, 0x43, 0x7c, 0xc6, 0x24, 0xaa, 0x15, 0x47}};
inline constexpr tav::TavId kIID_HostMember{0x13cb4159, 0x46b6, 0x4f19, {0xaa, 0x52, 0x4b, 0xd3, 0x8a, 0x1e, 0x88, 0xf8}};
inline constexpr tav::TavId kIID_HostFile{0x91e1b47f, 0x6abd, 0x432f, {0x95, 0xc0, 0xe9, 0xf6, 0xf8, 0x2f, 0x35, 0x81}};
inline constexpr tav::TavId kIID_HostImage{0xcc95436c, 0xa8bf, 0x4aa3, {0x84, 0xab, 0xae, 0xdc, 0xbe, 0xc3, 0x0c, 0xe8}};
inline constexpr tav::TavId kIID_HostEnumerator{0xfe337636, 0xd730, 0x4e87, {0x87, 0xec, 0x2f, 0x89, 0xaa, 0xf0, 0x82, 0xd4}};
inline constexpr tav::TavId kIID_HostFormatInfo{0x5db077fc, 0x747a, 0x4b83, {0xba, 0xa5, 0x08, 0xb6, 0x84, 0xd6, 0xec, 0x85}};
// Answered only by the host's own attribute sets, so that the registry can
// tell one of them (which it can copy) from a foreign implementation.
inline constexpr tav::TavId kIID_HostAttributeSet{0x7c1e5a90, 0x3b2d, 0x4e6f, {0x91, 0x0a, 0x5d, 0x2c, 0x84, 0xe7, 0x16, 0x3b}};

template <class I>
struct IidOf;

#define HOSTKIT_IID(Interface, Id)                 \
  template <>                                      \
  struct IidOf<tav::Interface> {                   \
    static constexpr const tav::TavId& value = Id; \
  }

HOSTKIT_IID(ITavUnknown, tav::kIID_ITavUnknown);
HOSTKIT_IID(HostHandles, tav::kIID_HostHandles);
HOSTKIT_IID(HostValues, tav::kIID_HostValues);
HOSTKIT_IID(HostMovieAccess, tav::kIID_HostMovieAccess);
HOSTKIT_IID(HostProgressMonitor, tav::kIID_HostProgressMonitor);
HOSTKIT_IID(HostAppInfo, tav::kIID_HostAppInfo);
HOSTKIT_IID(HostFormatRegistry, tav::kIID_HostFormatRegistry);
HOSTKIT_IID(HostCodecCatalog, tav::kIID_HostCodecCatalog);
HOSTKIT_IID(HostFormatInfoFactory, tav::kIID_HostFormatInfoFactory);
HOSTKIT_IID(HostCodec, tav::kIID_HostCodec);
HOSTKIT_IID(ITavStream, tav::kIID_ITavStream);
HOSTKIT_IID(ITavGeneralCompressor, tav::kIID_ITavGeneralCompressor);
HOSTKIT_IID(ITavTypedCompressor, tav::kIID_ITavTypedCompressor);
HOSTKIT_IID(ITavImageCompressor, tav::kIID_ITavImageCompressor);
HOSTKIT_IID(ITavRegister, tav::kIID_ITavRegister);
HOSTKIT_IID(ITavPlenkFileCompress, tav::kIID_ITavPlenkFileCompress);
HOSTKIT_IID(HostOutputStream, tav::kIID_ITavStream);
HOSTKIT_IID(HostCallback, kIID_HostCallback);
HOSTKIT_IID(HostAllocator, kIID_HostAllocator);
HOSTKIT_IID(HostRegistry, kIID_HostRegistry);
HOSTKIT_IID(HostAttributes, kIID_HostAttributes);
HOSTKIT_IID(HostMovie, kIID_HostMovie);
HOSTKIT_IID(HostCastLib, kIID_HostCastLib);
HOSTKIT_IID(HostMember, kIID_HostMember);
HOSTKIT_IID(HostFile, kIID_HostFile);
HOSTKIT_IID(HostImage, kIID_HostImage);
HOSTKIT_IID(HostEnumerator, kIID_HostEnumerator);
HOSTKIT_IID(HostFormatInfo, kIID_HostFormatInfo);

#undef HOSTKIT_IID

}  // namespace hostkit
