// Interface operations are called from the module, which has no exceptions:
// nothing may unwind through them. Host code that may throw (containers,
// strings) runs inside Guarded, which turns a throw into a result.
#pragma once

#include <new>

#include "module/host/tav_types.h"

namespace hostkit {

template <class F>
tav::Result Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return tav::kErrOutOfMemory;
  } catch (...) {
    return tav::kErrBadData;
  }
}

}  // namespace hostkit
