// The host's media-format class (kCLSID_MediaFormat): codecs, format
// descriptions and images. Every object here is host-implemented; each one
// an operation hands out comes with one reference, which the caller gives
// back with Release, and a failed operation leaves null in its place.
#pragma once

#include "module/host/host_registry.h"
#include "module/host/host_services.h"
#include "module/host/tav_stream.h"

namespace tav {

struct HostImage;

// A description of data to decode.
struct HostFormatInfo : ITavUnknown {};
TAV_INTERFACE_ID(HostFormatInfo, 0x5db077fc, 0x747a, 0x4b83, {0xba, 0xa5, 0x08, 0xb6, 0x84, 0xd6, 0xec, 0x85});

// The descriptor DescribeStream takes: a 16-bit format number, two bytes of
// alignment, four signed 32-bit values.
struct StreamDescriptor {
  uint16_t format;
  uint16_t alignment;
  int32_t values[4];
};

struct HostEnumerator : ITavUnknown {
  // 0 while an item is given (with one reference for the caller);
  // kErrEndOfStream, null in the place, after the last. `count` must be 1
  // (kErrBadParameter); `fetched` may be null.
  virtual Result Next(uint32_t count, ITavUnknown** item, uint32_t* fetched) = 0;
  // Starts the enumeration over.
  virtual Result Reset() = 0;
};
TAV_INTERFACE_ID(HostEnumerator, 0xfe337636, 0xd730, 0x4e87, {0x87, 0xec, 0x2f, 0x89, 0xaa, 0xf0, 0x82, 0xd4});

struct HostCodec : ITavUnknown {
  // The codec's format number (compare its low 16 bits, kFormatNumberMask);
  // `flags` may be null.
  virtual Result GetFormat(uint32_t* format, uint32_t* flags) = 0;
  // An image that decodes the data described by `info`. kErrNotHandled when
  // the codec cannot read it, kErrBadParameter for a foreign `info`.
  virtual Result OpenReader(HostFormatInfo* info, HostImage** image) = 0;
  // An image that encodes `source` in the codec's format. kErrNotHandled
  // when the codec cannot write, kErrBadParameter for a foreign `source`.
  virtual Result OpenWriter(HostImage* source, HostImage** image) = 0;
};
TAV_INTERFACE_ID(HostCodec, 0xa47c0d19, 0x7e33, 0x41a2, {0xb5, 0x0c, 0x2f, 0x98, 0x6d, 0x13, 0xe4, 0x5b});

// The `kind` argument of the two enumerations: codecs of media formats.
inline constexpr uint32_t kCodecKindMedia = 1;

struct HostCodecCatalog : ITavUnknown {
  // An enumerator over every codec that offers interface `iid`; each item is
  // that interface (a HostCodec for kIID_HostCodec). kErrBadParameter for
  // another kind than kCodecKindMedia.
  virtual Result EnumerateCodecs(uint32_t kind, const TavId& iid, HostEnumerator** out) = 0;
  // The same, of the codecs able to read what `info` describes.
  // kErrBadParameter also for a foreign `info`.
  virtual Result EnumerateCodecsFor(HostFormatInfo* info, uint32_t kind, const TavId& iid, HostEnumerator** out) = 0;
};
TAV_INTERFACE_ID(HostCodecCatalog, 0x6b1d3f3a, 0x2c55, 0x4f0e, {0x9a, 0x61, 0x0e, 0x7d, 0x44, 0x2b, 0x91, 0xc3});

struct HostFormatInfoFactory : ITavUnknown {
  // A new, empty description.
  virtual Result NewFormatInfo(HostFormatInfo** out) = 0;
  // Makes `info` describe the data of `stream` (borrowed until `info` is
  // released) as `descriptor` says. kErrBadParameter for a foreign `info` or
  // a null argument.
  virtual Result DescribeStream(HostFormatInfo* info, const StreamDescriptor* descriptor, ITavStream* stream) = 0;
};
TAV_INTERFACE_ID(HostFormatInfoFactory, 0x1e9a7c42, 0x58d0, 0x4b6a, {0x8f, 0x2e, 0x63, 0x0a, 0xd7, 0x15, 0x4e, 0x88});

struct HostImage : ITavUnknown {
  // A copy of the image's attributes.
  virtual Result GetAttributes(HostAttributes** out) = 0;
  // Replaces the image's attributes with a copy of `attributes` (borrowed for
  // the call); on failure the image keeps its own. kErrBadParameter for null.
  virtual Result SetAttributes(HostAttributes* attributes) = 0;
  // Writes the image's encoded data to `stream` (open for writing) at its
  // position. kErrNotHandled for an image with no encoded form; kErrBadData
  // when its pixels cannot be read.
  virtual Result WriteTo(ITavStream* stream) = 0;
};
TAV_INTERFACE_ID(HostImage, 0xcc95436c, 0xa8bf, 0x4aa3, {0x84, 0xab, 0xae, 0xdc, 0xbe, 0xc3, 0x0c, 0xe8});

}  // namespace tav
