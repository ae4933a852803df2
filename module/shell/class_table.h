// The module's static class table and the one routine that walks it; the
// exported entry points drive the walk with different visitors.
#pragma once

#include "module/host/plenk_file_compress.h"

namespace zorb {

using namespace tav;

// Nonzero ends the walk.
using ClassVisitor = int32_t (*)(const TavId& clsid, uint32_t classFlags, uint32_t instanceSize, ClassCreateFn create,
                                 ClassDestroyFn destroy, void* context);
using InterfaceVisitor = int32_t (*)(const TavId& clsid, uint32_t classFlags, const TavId& iid, uint32_t interfaceFlags,
                                     InterfaceCreatorFn creator, void* context);

// Visits the class (when `filter` is null or names it) and then its
// interfaces in table order; either visitor may be null. Returns the first
// nonzero visitor result, else 0.
Result WalkClassTable(const TavId* filter, ClassVisitor classVisitor, InterfaceVisitor interfaceVisitor, void* context);

}  // namespace zorb
