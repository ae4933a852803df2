// zorb classes: load the module as a host does and print its class table.
#include <cstdio>
#include <memory>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "hostkit/host.h"
#include "hostkit/id_text.h"

namespace zorb::cli {

namespace {

// Loads the module into a plain Host and prints its path, instance size and a line for each class
// record, with InterfaceName giving "?" for an id it does not know. Unlike Session, it installs no
// compressors or movie access. The table goes to standard output, failures through Fail to
// standard error.
std::string InterfaceName(const tav::TavId& id) {
  if (tav::SameId(id, tav::kIID_IClassFactory)) return "class";
  if (tav::SameId(id, tav::kIID_ITavPlenkFileCompress)) return "ITavPlenkFileCompress";
  if (tav::SameId(id, tav::kIID_ITavRegister)) return "ITavRegister";
  if (tav::SameId(id, tav::kIID_ITavStream)) return "ITavStream";
  return "?";
}

int RunClasses(const CommonOptions& common) {
  const std::string named = RequireModule("classes", common.modulePath);
  // Declared before `module` so that it is destroyed after it, the order Session's destructor
  // keeps as well.
  hostkit::Host host;
  std::unique_ptr<hostkit::LoadedModule> module;
  // ModuleFile turns a bare "libzorbfile.so" into "./libzorbfile.so", so the loader opens the file
  // RequireModule checked.
  if (const tav::Result r = host.LoadModule(ModuleFile(common.modulePath), &module); r != tav::kOk) {
    const std::string detail = host.loadError().empty() ? ResultMeaning(r) : host.loadError();
    Fail("classes", named + " cannot be loaded: " + detail);
  }
  std::printf("module %s\n", module->path().c_str());
  std::printf("instance size %u bytes\n", module->instanceSize());
  for (const hostkit::ClassInfoRecord& r : module->classInfo()) {
    std::printf("  %s  class flags %08x  %-22s %s  interface flags %08x\n", hostkit::IdText(r.clsid).c_str(),
                r.classFlags, InterfaceName(r.iid).c_str(), hostkit::IdText(r.iid).c_str(), r.interfaceFlags);
  }
  return 0;
}

}  // namespace

void SetupClasses(CLI::App& app, CommonOptions& common) {
  CLI::App* sub = app.add_subcommand("classes", "load the module and print its class table");
  AddSharedFlags(sub, common, 0);
  SetExample(sub, "  zorb --module ./libzorbfile.so classes");
  sub->callback([&common]() {
    const int code = RunClasses(common);
    // A callback returns nothing, so a nonzero code can leave only as an exception.
    if (code != 0) throw CLI::RuntimeError(code);
  });
}

}  // namespace zorb::cli
