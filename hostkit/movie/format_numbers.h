// The host's media format numbers and the keys that name them, as a
// member's "mediaFormat" property does. Fixed numbers: the host's media
// classes (media/format_registry.h) answer with them, and verify reads a
// movie's members with them, without those classes.
#pragma once

#include <cstdint>
#include <string_view>

namespace hostkit {

// Format numbers; only the low 16 bits name a format, and 0 is none.
inline constexpr uint32_t kFormatBitmap = 0x0101;  // "kTavCfFormat_ReadBitd", the host's bitmap reader
inline constexpr uint32_t kFormatJpeg = 0x0102;    // "kTavCfFormat_JPEG"
inline constexpr uint32_t kFormatKpa = 0x0103;     // "kTavCfFormat_KPA"
inline constexpr uint32_t kFormatMpeg3 = 0x0104;   // "kTavCfFormat_MPEG3"
inline constexpr uint32_t kFormatMpeg4 = 0x0105;   // "kTavCfFormat_MPEG4"
inline constexpr uint32_t kFormatAac = 0x0106;     // "kTavCfFormat_AAC"

// The number of a format key; 0 for an unknown key or null.
uint32_t FormatNumber(const char* key);
uint32_t FormatNumber(std::string_view key);

}  // namespace hostkit
