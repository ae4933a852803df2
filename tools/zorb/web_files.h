// The player page and its reader (web/), built into zorb so that `zorb
// serve` hands them out wherever zorb is installed. The bytes are the
// files' own, copied at build time (embed_web.cmake).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorb::cli {

struct WebFile {
  const char* name;  // "player.html"
  const uint8_t* bytes;
  size_t size;
};

extern const WebFile kWebFiles[];
extern const size_t kWebFileCount;

}  // namespace zorb::cli
