/*
 * Passes a module's requests for services, instances and the registry on to the host, and copies
 * application texts into the caller's buffer.
 */
#include "hostkit/registry/services.h"

#include <algorithm>
#include <cstring>

#include "hostkit/host.h"

namespace hostkit {

tav::Result CallbackService::QueryInterface(const tav::TavId& iid, void** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  // A failure here is not final: whatever its code, the base class is asked next.
  if (host_.QueryService(iid, out) == tav::kOk) return tav::kOk;
  return Object::QueryInterface(iid, out);
}

tav::Result CallbackService::CreateInstance(const tav::TavId& clsid, const tav::TavId& iid, void** out) {
  return host_.CreateInstance(clsid, iid, out);
}

tav::HostRegistry* CallbackService::GetRegistry() { return host_.registry(); }

tav::Result AppInfo::GetInfo(int32_t item, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return tav::kErrBadParameter;
  const std::string* text = item == tav::kAppInfoName ? &name_ : item == tav::kAppInfoVersion ? &version_ : nullptr;
  if (text == nullptr) return tav::kErrBadParameter;
  // Ten characters into a buffer of 8 give a count of 7, with the terminator at index 7, and still
  // kOk.
  const size_t count = std::min<size_t>(text->size(), size - 1);
  std::memcpy(buffer, text->data(), count);
  buffer[count] = '\0';
  return tav::kOk;
}

}  // namespace hostkit
