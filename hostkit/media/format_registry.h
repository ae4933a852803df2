// The host's media format numbers, and the entry of the media-format class
// (media_format.h) in the host's class table.
#pragma once

#include <cstdint>

namespace hostkit {

class Host;

// Format numbers; only the low 16 bits name a format, and 0 is none.
inline constexpr uint32_t kFormatBitmap = 0x0101;  // "kTavCfFormat_ReadBitd", the host's bitmap reader
inline constexpr uint32_t kFormatJpeg = 0x0102;    // "kTavCfFormat_JPEG"
inline constexpr uint32_t kFormatKpa = 0x0103;     // "kTavCfFormat_KPA"
inline constexpr uint32_t kFormatMpeg3 = 0x0104;   // "kTavCfFormat_MPEG3"
inline constexpr uint32_t kFormatMpeg4 = 0x0105;   // "kTavCfFormat_MPEG4"
inline constexpr uint32_t kFormatAac = 0x0106;     // "kTavCfFormat_AAC"

// The number of a format key; 0 for an unknown key or null.
uint32_t FormatNumber(const char* key);

// Enters the media-format class (tav::kCLSID_MediaFormat) in the host's class
// table: each CreateInstance makes a new MediaFormat and hands out its
// HostFormatRegistry, HostCodecCatalog or HostFormatInfoFactory
// (kErrNotFound for any other interface).
void RegisterMediaFormatClass(Host& host);

}  // namespace hostkit
