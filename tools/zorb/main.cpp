#include <malloc.h>

#include <cstdlib>

#include "commands.h"

int main(int argc, char** argv) {
  using namespace zorb::cli;
  // Workers allocate and free pieces of a megabyte or so, each thread in its
  // own heap; above this size they are mapped and given back at once, so
  // freed pieces do not pile up in every thread's heap.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  CLI::App app{"zorb: compress movies into streamable containers, and package plug-ins"};
  app.require_subcommand(1);
  app.fallthrough();
  CommonOptions common;
  common.modulePath = DefaultModulePath();
  app.add_option("--module", common.modulePath, "the compressor module to load")->capture_default_str();
  SetupBuild(app, common);
  SetupCompress(app, common);
  SetupPackage(app, common);
  SetupInspect(app, common);
  SetupExpand(app, common);
  SetupVerify(app, common);
  SetupTest(app, common);
  SetupUnpack(app, common);
  SetupClasses(app, common);
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();  // a command's own failure, already reported
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }
  return EXIT_SUCCESS;
}
