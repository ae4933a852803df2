// The host's media-format class (tav::kCLSID_MediaFormat): one object that
// answers three interfaces — HostFormatRegistry (format keys to numbers),
// HostCodecCatalog (the codecs) and HostFormatInfoFactory (descriptions of
// data to decode) — and the objects it hands out.
//
// The codecs, in the catalog's order:
//   1. the bitmap reader, format kFormatBitmap: reads the host's bitmap data
//      (bitmap_reader.h); it cannot write.
//   2. the JPEG writer, format kFormatJpeg: encodes another host image's
//      pixels (jpeg_writer.h); it cannot read.
// HostCodec::GetFormat gives the format number and, in the flags, which of
// kCodecReads and kCodecWrites the codec does. OpenReader of a codec that
// cannot read what the info describes, and OpenWriter of one that cannot
// write, are kErrNotHandled; OpenWriter of a foreign image (not the host's)
// is kErrBadParameter.
#pragma once

#include <cstdint>

#include "hostkit/object.h"
#include "module/host/host_media.h"

namespace hostkit {

class Host;

inline constexpr uint32_t kCodecReads = 1;
inline constexpr uint32_t kCodecWrites = 2;

// A format info: empty (format 0) until DescribeStream records the
// descriptor's format number and four values, and a reference on the stream,
// which it keeps until it is described again or released.
class FormatInfo final : public Object<tav::HostFormatInfo> {
 public:
  explicit FormatInfo(Accounting& accounting) : Object(accounting) {}

  uint16_t format() const { return format_; }
  const int32_t* values() const { return values_; }
  // Borrowed; null while undescribed.
  tav::ITavStream* stream() const { return stream_.get(); }
  void Describe(const tav::StreamDescriptor& descriptor, tav::ITavStream* stream);

 protected:
  void* FindExtraInterface(const tav::TavId& iid) override;

 private:
  uint16_t format_ = 0;
  int32_t values_[4] = {};
  tav::Ref<tav::ITavStream> stream_;
};

// The host's info behind `info`, or null for a foreign one (or null).
// Borrowed: no reference is added.
FormatInfo* AsFormatInfo(tav::HostFormatInfo* info);

class MediaFormat final : public Object<tav::HostFormatRegistry, tav::HostCodecCatalog, tav::HostFormatInfoFactory> {
 public:
  explicit MediaFormat(Host& host);

  // HostFormatRegistry: kErrNotFound with 0 for an unknown key;
  // kErrBadParameter for a null argument.
  tav::Result LookupFormat(const char* key, uint32_t* format) override;

  // HostCodecCatalog: kind must be 1 and `out` not null (kErrBadParameter);
  // the enumerator lists, in the catalog's order, each codec that answers
  // `iid`, as that interface. EnumerateCodecsFor lists only the codecs that
  // can read what `info` (the host's own; kErrBadParameter otherwise)
  // describes: none for an undescribed info.
  tav::Result EnumerateCodecs(uint32_t kind, const tav::TavId& iid, tav::HostEnumerator** out) override;
  tav::Result EnumerateCodecsFor(tav::HostFormatInfo* info, uint32_t kind, const tav::TavId& iid,
                                 tav::HostEnumerator** out) override;

  // HostFormatInfoFactory: DescribeStream needs the host's own info, a
  // descriptor and a stream (kErrBadParameter otherwise).
  tav::Result NewFormatInfo(tav::HostFormatInfo** out) override;
  tav::Result DescribeStream(tav::HostFormatInfo* info, const tav::StreamDescriptor* descriptor,
                             tav::ITavStream* stream) override;

 private:
  tav::Result Enumerate(FormatInfo* readable, uint32_t kind, const tav::TavId& iid, tav::HostEnumerator** out);

  Host& host_;
};

}  // namespace hostkit
