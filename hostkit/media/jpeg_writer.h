// The JPEG writer's image: encodes the pixels of another host image when it
// is written to a stream.
#pragma once

#include "hostkit/media/image.h"

namespace hostkit {

// An image whose WriteTo encodes `source`'s pixels (decoded at that moment)
// as a JPEG file at the stream's position, with the quality and interlace
// attributes it holds then (see image.h). It starts with a copy of the
// source's attributes, PixelFormat_QFactor 75 and PixelFormat_Interlaced 0,
// and keeps a reference on the source. One reference for the caller; throws
// std::bad_alloc.
Image* NewJpegWriterImage(Host& host, Image* source);

}  // namespace hostkit
