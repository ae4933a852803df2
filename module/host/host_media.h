// The host's media-format class: codecs, format descriptions and images.
// Every object here is host-implemented and handed out with one reference.
#pragma once

#include "module/host/host_registry.h"
#include "module/host/host_services.h"
#include "module/host/tav_stream.h"

namespace tav {

inline constexpr TavId kIID_HostCodecCatalog{0x6b1d3f3a, 0x2c55, 0x4f0e, {0x9a, 0x61, 0x0e, 0x7d, 0x44, 0x2b, 0x91, 0xc3}};
inline constexpr TavId kIID_HostFormatInfoFactory{0x1e9a7c42, 0x58d0, 0x4b6a, {0x8f, 0x2e, 0x63, 0x0a, 0xd7, 0x15, 0x4e, 0x88}};
inline constexpr TavId kIID_HostCodec{0xa47c0d19, 0x7e33, 0x41a2, {0xb5, 0x0c, 0x2f, 0x98, 0x6d, 0x13, 0xe4, 0x5b}};

struct HostImage;

// A description of data to decode.
struct HostFormatInfo : ITavUnknown {};

// The descriptor DescribeStream takes: a 16-bit format number, two bytes of
// alignment, four signed 32-bit values.
struct StreamDescriptor {
  uint16_t format;
  uint16_t alignment;
  int32_t values[4];
};

struct HostEnumerator : ITavUnknown {
  // 0 while an item is given (with one reference); kErrEndOfStream after the
  // last. `count` must be 1; `fetched` may be null.
  virtual Result Next(uint32_t count, ITavUnknown** item, uint32_t* fetched) = 0;
  virtual Result Reset() = 0;
};

struct HostCodec : ITavUnknown {
  // The codec's format number; `flags` may be null.
  virtual Result GetFormat(uint32_t* format, uint32_t* flags) = 0;
  // An image that decodes the data described by `info`.
  virtual Result OpenReader(HostFormatInfo* info, HostImage** image) = 0;
  // An image that encodes `source` in the codec's format.
  virtual Result OpenWriter(HostImage* source, HostImage** image) = 0;
};

struct HostCodecCatalog : ITavUnknown {
  // The enumerators' items are of interface `iid` (a HostCodec for
  // kIID_HostCodec), each with one reference for the caller.
  // Every codec offering interface `iid`; `kind` must be 1.
  virtual Result EnumerateCodecs(uint32_t kind, const TavId& iid, HostEnumerator** out) = 0;
  // The codecs able to read what `info` describes.
  virtual Result EnumerateCodecsFor(HostFormatInfo* info, uint32_t kind, const TavId& iid, HostEnumerator** out) = 0;
};

struct HostFormatInfoFactory : ITavUnknown {
  virtual Result NewFormatInfo(HostFormatInfo** out) = 0;
  // Makes `info` describe the data of `stream` (borrowed until `info` is
  // released) as `descriptor` says.
  virtual Result DescribeStream(HostFormatInfo* info, const StreamDescriptor* descriptor, ITavStream* stream) = 0;
};

struct HostImage : ITavUnknown {
  // A copy of the image's attributes; the caller releases it.
  virtual Result GetAttributes(HostAttributes** out) = 0;
  virtual Result SetAttributes(HostAttributes* attributes) = 0;
  // Writes the image's encoded data to `stream` (open for writing) at its
  // position.
  virtual Result WriteTo(ITavStream* stream) = 0;
};

}  // namespace tav
