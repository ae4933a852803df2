/*
 * Maps a media format key to its number by an exact, case-sensitive search of one table that both
 * overloads share, with 0 for no match.
 */
#include "hostkit/movie/format_numbers.h"

#include <cstring>

namespace hostkit {
namespace {

struct FormatKey {
  const char* key;
  uint32_t number;
};

constexpr FormatKey kFormatKeys[] = {
    {"kTavCfFormat_ReadBitd", kFormatBitmap}, {"kTavCfFormat_JPEG", kFormatJpeg},   {"kTavCfFormat_KPA", kFormatKpa},
    {"kTavCfFormat_MPEG3", kFormatMpeg3},     {"kTavCfFormat_MPEG4", kFormatMpeg4}, {"kTavCfFormat_AAC", kFormatAac},
};

}  // namespace

uint32_t FormatNumber(const char* key) {
  // strcmp needs a real string, so null is answered here, like an unknown key.
  if (key == nullptr) return 0;
  for (const FormatKey& k : kFormatKeys) {
    if (std::strcmp(k.key, key) == 0) return k.number;
  }
  return 0;
}

uint32_t FormatNumber(std::string_view key) {
  for (const FormatKey& k : kFormatKeys) {
    if (key == k.key) return k.number;
  }
  return 0;
}

}  // namespace hostkit
