#include "hostkit/media/format_registry.h"

#include <cstring>
#include <new>

#include "hostkit/host.h"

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

tav::Result FormatRegistry::LookupFormat(const char* key, uint32_t* format) {
  if (format == nullptr) return tav::kErrBadParameter;
  *format = 0;
  if (key == nullptr) return tav::kErrBadParameter;
  *format = FormatNumber(key);
  return *format == 0 ? tav::kErrNotFound : tav::kOk;
}

void RegisterMediaFormatClass(Host& host) {
  Accounting& accounting = host.accounting();
  host.RegisterClass(tav::kCLSID_MediaFormat, [&accounting](const tav::TavId& iid, void** out) {
    const tav::Ref<FormatRegistry> object(new (std::nothrow) FormatRegistry(accounting));
    if (!object) return tav::kErrOutOfMemory;
    return object->QueryInterface(iid, out);
  });
}

}  // namespace hostkit
