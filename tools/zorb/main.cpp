#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"

namespace {

using zorb::cli::kExitUsage;

// "-N" as compress's level, the way other compressors take it. CLI11 reads
// "-12" as flags 1 and 2, so each "-N" after "compress" becomes "--level N"
// before it parses. 0 when every argument is fine, else a message has gone
// to standard error and the exit code is 2.
int RewriteLevels(int argc, char** argv, std::vector<std::string>* args) {
  bool command = false;  // the command's name has been seen
  bool compress = false;
  bool options = true;  // until "--"
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool digits = arg.size() >= 2 && arg[0] == '-' && arg.find_first_not_of("0123456789", 1) == std::string::npos;
    if (i > 0 && !command) {
      if (arg == "--module" && i + 1 < argc) {
        args->push_back(arg);
        args->push_back(argv[++i]);
        continue;
      }
      if (arg.empty() || arg[0] != '-') {
        command = true;
        compress = arg == "compress";
      }
    }
    if (compress && options && arg == "--") options = false;
    if (!compress || !options || !digits) {
      args->push_back(arg);
      continue;
    }
    const std::string number = arg.substr(1);
    if (number.size() > 2 || std::stoi(number) < 1 || std::stoi(number) > 12) {
      std::fprintf(stderr, "zorb compress: %s: the level is -1 (fastest) to -12 (smallest)\n", arg.c_str());
      return kExitUsage;
    }
    args->push_back("--level");
    args->push_back(number);
  }
  return 0;
}

}  // namespace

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
  // The module's own version is known only once it runs; its path is what
  // tells which one this zorb loads.
  app.set_version_flag("--version", std::string("zorb ") + Version() + "\nmodule " + common.modulePath,
                       "print zorb's version and the module it loads, and leave");
  app.add_option("--module", common.modulePath, "the compressor module to load")->capture_default_str();
  app.footer(
      "`zorb COMMAND --help` lists a command's options.\n"
      "\nExit codes: 0 success, 1 failure, 2 wrong usage, 128 + the signal after one:\n"
      "130 (SIGINT, Ctrl-C), 143 (SIGTERM), 129 (SIGHUP).\n"
      "\nExample:\n"
      "  zorb compress movie.pkmv && zorb verify movie.pkmv movie.zorb");
  SetupBuild(app, common);
  SetupCompress(app, common);
  SetupPackage(app, common);
  SetupInspect(app, common);
  SetupExpand(app, common);
  SetupVerify(app, common);
  SetupTest(app, common);
  SetupUnpack(app, common);
  SetupClasses(app, common);
  std::vector<std::string> args;
  if (const int code = RewriteLevels(argc, argv, &args); code != 0) return code;
  std::vector<char*> rewritten;
  for (std::string& a : args) rewritten.push_back(a.data());
  try {
    app.parse(static_cast<int>(rewritten.size()), rewritten.data());
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();  // a command's own failure, already reported
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }
  return EXIT_SUCCESS;
}
