// Objects of a class that a loaded module offers.
//
// The host allocates the instance-variable block (the module's instance
// size, zero-filled, from the host's allocator) and constructs its object
// header at the start: the block is the object's ITavUnknown. Word 2 points
// to the host's record of the object (its count, its class, the host),
// words 3 and 4 are the host's callback and allocator. The module's
// interface objects come from DllGetInterface and hold object-level
// references; the block is freed when the last one is given up.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "module/host/plenk_file_compress.h"

namespace hostkit {

class Host;

// What the host knows of one module class; shared by its objects, which keep
// it alive after the class is unregistered.
struct ModuleClass {
  tav::TavId clsid{};
  uint32_t instanceSize = 0;
  tav::ClassCreateFn create = nullptr;
  tav::ClassDestroyFn destroy = nullptr;
  tav::DllGetInterfaceFn getInterface = nullptr;
  // The interfaces of its class-info records, in table order.
  std::vector<tav::TavId> interfaces;
  // Objects of the class not yet destroyed: while any is alive the module's
  // code must stay loaded.
  std::atomic<int64_t> liveObjects{0};
};

// Makes an object of `moduleClass` and hands out its interface `iid` with one
// reference: *out is null first. kErrOutOfMemory when the block cannot be
// had, the create function's failure, kErrNotFound for an interface the
// class does not list, or DllGetInterface's failure.
tav::Result CreateModuleObject(Host& host, const std::shared_ptr<ModuleClass>& moduleClass, const tav::TavId& iid,
                               void** out);

}  // namespace hostkit
