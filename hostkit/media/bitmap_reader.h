// The host's reader of its own bitmap data ("BITD", format kFormatBitmap),
// an image over a chunk's stream; the data's layout and its decoding are
// the movie file's (movie/bitmap_data.h).
#pragma once

#include <cstdint>
#include <string>

#include "hostkit/media/image.h"
#include "hostkit/movie/bitmap_data.h"
#include "module/host/tav_stream.h"

namespace hostkit {

// The layout the attributes describe (see image.h for the keys), checked:
// positive sizes and a depth of 16 or 32. kErrBadData with `error` naming
// what is missing or wrong.
tav::Result LayoutFromAttributes(AttributeSet& attributes, BitmapLayout* layout, std::string* error);

// An image that decodes the bitmap data of `stream` when its pixels are
// asked for, with the layout its attributes give at that time. It keeps a
// reference on the stream; each decode opens it for reading, reads it whole
// from the start, restores its position and closes it. A stream whose size
// differs from the layout's DataSize() is kErrBadData and is not read.
// One reference for the caller; throws std::bad_alloc.
Image* NewBitmapImage(Host& host, tav::ITavStream* stream);

}  // namespace hostkit
