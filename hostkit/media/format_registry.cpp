/*
 * Registers a factory that captures the host by reference, so the host must still exist whenever
 * the factory runs.
 */
#include "hostkit/media/format_registry.h"

#include <new>

#include "hostkit/host.h"
#include "hostkit/media/media_format.h"

namespace hostkit {

void RegisterMediaFormatClass(Host& host) {
  host.RegisterClass(tav::kCLSID_MediaFormat, [&host](const tav::TavId& iid, void** out) {
    const tav::Ref<MediaFormat> object(new (std::nothrow) MediaFormat(host));
    if (!object) return tav::kErrOutOfMemory;
    // The local reference is dropped on return; the object lives on only through the interface
    // handed out here.
    return object->QueryInterface(iid, out);
  });
}

}  // namespace hostkit
