#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "commands.h"

namespace {

// The command named on the line, "" when there is none; `unknown` gets a
// word standing where a command should, which names none.
std::string CommandOf(CLI::App& app, int argc, char** argv, std::string* unknown) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.size() > 1 && arg[0] == '-') {
      // A top-level option's value is no command.
      const CLI::Option* opt = app.get_option_no_throw(arg);
      if (arg.find('=') == std::string::npos && opt != nullptr && opt->get_items_expected_min() > 0) ++i;
      continue;
    }
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->check_name(arg)) return sub->get_name();
    }
    *unknown = arg;
    return "";
  }
  return "";
}

// CLI11's reason in the tool's own words: the system's reason for a missing
// input, a range as "1 to 12".
std::string Reworded(std::string what) {
  static const std::regex missing("^[^:]*: File does not exist: (.*)$");
  static const std::regex folder("^[^:]*: File is actually a directory: (.*)$");
  static const std::regex positive("Value (\\S+) not in range [0-9.e+-]+ to [0-9]{100,}\\.0+");
  static const std::regex range("Value (\\S+) not in range (-?[0-9]+)(\\.0+)? to (-?[0-9]+)(\\.0+)?");
  static const std::regex bracket("\\[(-?[0-9.]+) - (-?[0-9.]+)\\]");
  std::smatch m;
  if (std::regex_match(what, m, missing)) {
    // CLI11 says this of every path it cannot stat; the system says why.
    struct stat info {};
    const int error = ::stat(m[1].str().c_str(), &info) != 0 ? errno : ENOENT;
    return m[1].str() + ": cannot be read: " + std::strerror(error);
  }
  if (std::regex_match(what, m, folder)) return m[1].str() + ": is a folder, not a file";
  what = std::regex_replace(what, positive, "$1 is not a positive number");
  what = std::regex_replace(what, range, "$1 is not from $2 to $4");
  return std::regex_replace(what, bracket, "$1 to $2");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zorb::cli;
  // Workers allocate and free pieces of a megabyte or so, each thread in its
  // own heap; above this size they are mapped and given back at once, so
  // freed pieces do not pile up in every thread's heap.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // An output past the file size limit is a failed write to report with
  // its reason ("File too large"), not the end of the process.
  std::signal(SIGXFSZ, SIG_IGN);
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
    // --help and --version print what was asked for and succeed.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::string unknown;
    const std::string command = CommandOf(app, argc, argv, &unknown);
    std::string message;
    if (command.empty() && !unknown.empty()) {
      message = "zorb: unknown command \"" + unknown + "\"";
    } else if (command.empty() && e.get_name() == "RequiredError") {
      message = "zorb: no command given";
    } else {
      message = "zorb" + (command.empty() ? std::string() : " " + command) + ": " + Reworded(e.what());
    }
    std::fprintf(stderr, "%s; see zorb%s --help\n", message.c_str(), command.empty() ? "" : (" " + command).c_str());
    return kExitUsage;
  }
  return EXIT_SUCCESS;
}
