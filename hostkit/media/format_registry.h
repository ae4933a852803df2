// The entry of the media-format class (media_format.h) in the host's class
// table; the format numbers it answers with are the movie file's
// (movie/format_numbers.h).
#pragma once

#include "hostkit/movie/format_numbers.h"

namespace hostkit {

class Host;

// Enters the media-format class (tav::kCLSID_MediaFormat) in the host's class
// table: each CreateInstance makes a new MediaFormat and hands out its
// HostFormatRegistry, HostCodecCatalog or HostFormatInfoFactory
// (kErrNotFound for any other interface).
void RegisterMediaFormatClass(Host& host);

}  // namespace hostkit
