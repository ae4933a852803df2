// The host's images: an attribute set that says how to read or write the
// pixels, pixels handed to an encoder row by row, and encoded data written
// to a stream.
//
// Attribute keys the host's codecs read:
//   kPixelFormatRegKey_xPixels, _yPixels, _BitDepth (integers): the size and
//     depth of the bitmap data a reader image decodes; required.
//   kPixelFormatRegKey_BigEndian (flag): the order of the two bytes of a
//     16-bit pixel; absent means big-endian. The stream descriptor a reader
//     is described with does not carry the movie's byte order, so the 16-bit
//     pixels of a little-endian movie decode right only with this set to 0.
//   PixelFormat_QFactor (integer): the JPEG quality, clamped to 0 … 100;
//     absent means 75.
//   PixelFormat_Interlaced (flag): nonzero writes a progressive JPEG, 0 (the
//     default) a baseline one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hostkit/files/byte_source.h"
#include "hostkit/media/pixel_rows.h"
#include "hostkit/object.h"
#include "hostkit/registry/attributes.h"
#include "module/host/host_media.h"

namespace hostkit {

class Host;

inline constexpr char kKeyWidth[] = "kPixelFormatRegKey_xPixels";
inline constexpr char kKeyHeight[] = "kPixelFormatRegKey_yPixels";
inline constexpr char kKeyDepth[] = "kPixelFormatRegKey_BitDepth";
inline constexpr char kKeyBigEndian[] = "kPixelFormatRegKey_BigEndian";
inline constexpr char kKeyQuality[] = "PixelFormat_QFactor";
inline constexpr char kKeyInterlaced[] = "PixelFormat_Interlaced";

// The base of the host's images. GetAttributes hands out a copy of the
// image's attributes (one reference for the caller); SetAttributes replaces
// them with a copy of the given set (a foreign set gives the keys listed
// above). WriteTo is kErrNotHandled unless an image encodes.
class Image : public Object<tav::HostImage> {
 public:
  tav::Result GetAttributes(tav::HostAttributes** out) override;
  tav::Result SetAttributes(tav::HostAttributes* attributes) override;
  tav::Result WriteTo(tav::ITavStream* stream) override;

  // The image's pixels, decoded now; *out stays null on failure.
  // kErrNotHandled for an image that has none to give (an encoder's).
  virtual tav::Result OpenPixels(std::unique_ptr<PixelRows>* out);
  // The bytes the pixels are decoded from when they are a chunk of the
  // host's movies (whose bytes never change), else null: the same bytes and
  // attributes decode to the same pixels.
  virtual std::shared_ptr<const ByteSource> pixelSource() const { return nullptr; }

  // What the last failing operation found wrong, in one line ("" after a
  // success).
  const std::string& lastError() const { return lastError_; }
  // The image's own set (borrowed), for host code.
  AttributeSet& attributes() const { return *attributes_.get(); }

 protected:
  // Throws std::bad_alloc when the attribute set cannot be made.
  explicit Image(Host& host);

  Host& host() const { return host_; }
  // Returns `result`, keeping `message` as lastError(); noexcept so that a
  // failure path never throws.
  tav::Result Fail(tav::Result result, const char* message) noexcept;
  tav::Result Fail(tav::Result result, std::string message) noexcept;
  void ClearError() noexcept { lastError_.clear(); }

  void* FindExtraInterface(const tav::TavId& iid) override;

 private:
  Host& host_;
  tav::Ref<AttributeSet> attributes_;
  std::string lastError_;
};

// The host's image behind `image`, or null for a foreign one (or null).
// Borrowed: no reference is added.
Image* AsImage(tav::HostImage* image);

}  // namespace hostkit
