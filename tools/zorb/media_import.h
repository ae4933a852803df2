// Media files turned into the chunk data a movie holds: PNG images into
// "BITD" pixels, PCM WAV files into "snd " sounds. Each function returns false
// with `error` set to a short reason (no file name: the caller adds where the
// bytes came from).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostkit/movie/movie_format.h"

namespace zorb::cli {

struct BitmapPixels {
  int32_t width = 0;
  int32_t height = 0;
  int32_t depth = 0;
  std::vector<uint8_t> bytes;  // the "BITD" data
};

// Decodes a PNG of any colour type and bit depth into "BITD" bytes at `depth`:
// 32 gives A, R, G, B per pixel; 16 gives one word per pixel in `order` with
// red in bits 14-10, green in 9-5 and blue in 4-0 (the top five bits of each
// channel; alpha is dropped, as the host ignores it). Rows run top first,
// each padded with zeros to an even number of bytes. Fails for a depth other
// than 32 or 16, data that is no PNG or does not decode, and an image whose
// pixels would pass 4 GiB.
bool ImportPng(const std::vector<uint8_t>& file, int32_t depth, hostkit::ByteOrder order, BitmapPixels* out,
               std::string* error);

// Converts a RIFF/WAVE file of PCM samples (8 or 16 bits, any number of
// channels; the extensible header is read when its sub-format is PCM) into
// "snd " bytes: sample rate (4), channels (2), bits per sample (2), then the
// interleaved samples, 8-bit unsigned or 16-bit signed, every number in
// `order`. Fails for a file that is no WAV, is not PCM, has another sample
// size, has no or an empty format, holds a partial sample frame, or whose
// chunks run past its end.
bool ImportWav(const std::vector<uint8_t>& file, hostkit::ByteOrder order, std::vector<uint8_t>* out,
               std::string* error);

// Reads a whole file in one go; false with `error` saying why ("cannot be
// read (No such file or directory)", "is a folder", "is too large for a
// chunk").
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

}  // namespace zorb::cli
