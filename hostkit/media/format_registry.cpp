#include "hostkit/media/format_registry.h"

#include <cstring>
#include <new>

#include "hostkit/host.h"
#include "hostkit/media/media_format.h"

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
  if (key == nullptr) return 0;
  for (const FormatKey& k : kFormatKeys) {
    if (std::strcmp(k.key, key) == 0) return k.number;
  }
  return 0;
}

void RegisterMediaFormatClass(Host& host) {
  host.RegisterClass(tav::kCLSID_MediaFormat, [&host](const tav::TavId& iid, void** out) {
    const tav::Ref<MediaFormat> object(new (std::nothrow) MediaFormat(host));
    if (!object) return tav::kErrOutOfMemory;
    return object->QueryInterface(iid, out);
  });
}

}  // namespace hostkit
