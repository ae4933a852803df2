// Where zorb finds its compressor module: the ZORB_MODULE environment
// variable first; then, for the zorb of a build tree, the module that the
// same build made; for an installed zorb, the module installed with it,
// ../lib/zorb/libzorbfile.so from the binary's own folder, wherever the
// installation was put or moved.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "commands.h"

namespace zorb::cli {

namespace {

namespace fs = std::filesystem;

bool SameFolder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

}  // namespace

std::string DefaultModulePath() {
  if (const char* env = std::getenv("ZORB_MODULE"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || SameFolder(self.parent_path(), ZORB_BUILD_DIR))
    return (fs::path(ZORB_MODULE_DIR) / "libzorbfile.so").string();
  const fs::path installed = self.parent_path() / ".." / "lib" / "zorb" / "libzorbfile.so";
  const fs::path clean = fs::weakly_canonical(installed, ec);
  return (ec ? installed : clean).string();
}

}  // namespace zorb::cli
