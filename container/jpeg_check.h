// Decoding a JPEG held in a chunk, row by row as its bytes are read, to find
// damage that no checksum covers: a JPEG stored as is has nothing else to
// check it by.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "container/container.h"
#include "container/status.h"

namespace container {

// libjpeg's memory for one image (a progressive one keeps every
// coefficient): an image that needs more is not decoded.
inline constexpr uint64_t kJpegMemory = 64u << 20;

// Whether bytes that begin a chunk begin a JPEG: the start-of-image marker
// and the first byte of the next marker.
inline bool LooksLikeJpeg(std::span<const uint8_t> head) {
  return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

// Decodes the JPEG whose first bytes, `head`, were already read from
// `reader` and whose rest the reader gives, then reads the reader to its
// end. Only one row of pixels and one block of input are held. kErrBadData
// names the chunk (`name`) and what libjpeg found (a warning, such as data ending before the
// image does, counts as damage); kErrOutOfMemory when the image would take
// more than kJpegMemory to decode; a failure of the reader itself is
// returned as the reader gave it.
Status CheckJpeg(ChunkReader& reader, std::span<const uint8_t> head, const std::string& name);

// Gets a chunk's bytes as they are read, front to back, so that they can be
// used while they are checked (written out, say). Must not throw: it runs
// between libjpeg's calls.
using ChunkTap = std::function<void(const uint8_t* bytes, size_t n)>;

// CheckJpeg, handing every byte it reads after `head` to `tap`, to the
// reader's end: a JPEG that ends before its chunk does has the rest read
// and handed on too. On a failure the bytes stop where it was found.
Status CheckJpeg(ChunkReader& reader, std::span<const uint8_t> head, const std::string& name, const ChunkTap& tap);

// Reads what is left of `reader` a block at a time, handing it to `tap`;
// Finish() when `tap` is empty.
Status FinishTapped(ChunkReader& reader, const ChunkTap& tap);

// Receives the rows of a JPEG as DecodeJpegRows decodes them. Neither call
// may throw: they run between libjpeg's calls.
class JpegRowSink {
 public:
  virtual ~JpegRowSink() = default;
  // The image's size, before its first row; false stops the decoding.
  virtual bool Begin(uint32_t width, uint32_t height) noexcept = 0;
  // Row `y` (0 the top one) as width pixels of R, G, B (a grey JPEG too);
  // false stops the decoding.
  virtual bool Row(uint32_t y, const uint8_t* rgb) noexcept = 0;
};

// CheckJpeg's decoding, handing every row to `sink`. A sink that stops ends
// it with kOk and the reader where it is; why it stopped is the sink's to
// say. Failures as CheckJpeg's.
Status DecodeJpegRows(ChunkReader& reader, std::span<const uint8_t> head, const std::string& name, JpegRowSink& sink);

}  // namespace container
