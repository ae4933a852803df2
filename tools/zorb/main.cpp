#include <cstdlib>

#include "commands.h"

namespace zorb::cli {

std::string DefaultModulePath() {
  if (const char* env = std::getenv("ZORB_MODULE"); env != nullptr && *env != '\0') return env;
  return std::string(ZORB_MODULE_DIR) + "/libzorbfile.so";
}

}  // namespace zorb::cli

int main(int argc, char** argv) {
  using namespace zorb::cli;
  CLI::App app{"zorb: compress movies into streamable containers, and package plug-ins"};
  app.require_subcommand(1);
  CommonOptions common;
  common.modulePath = DefaultModulePath();
  app.add_option("--module", common.modulePath, "the compressor module to load")->capture_default_str();
  app.add_flag("-q,--quiet", common.quiet, "print nothing but errors");
  SetupClasses(app, common);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return EXIT_SUCCESS;
}
