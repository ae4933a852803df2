// The built module loaded into a host as a host would load it, with the
// standard compressor plug-ins beside it: where the tests, the benchmark and
// the seed generator that run the real module start.
#pragma once

#include <memory>
#include <string>

#include "hostkit/codecs/compressors.h"
#include "hostkit/host.h"

namespace zorb::test {

// The module this build made.
inline constexpr const char* kBuiltModulePath = ZORB_MODULE_PATH;

enum class Plugins { kStandard, kNone };

// Loads the module at `path` into `host` and, with Plugins::kStandard,
// installs the standard compressor plug-ins. kOk, or the result of the step
// that failed (host.loadError() says why a load failed).
inline tav::Result LoadModule(hostkit::Host& host, std::unique_ptr<hostkit::LoadedModule>* module,
                              Plugins plugins = Plugins::kStandard, const std::string& path = kBuiltModulePath) {
  if (const tav::Result r = host.LoadModule(path, module); r != tav::kOk) return r;
  return plugins == Plugins::kStandard ? hostkit::InstallCompressors(host) : tav::kOk;
}

}  // namespace zorb::test
