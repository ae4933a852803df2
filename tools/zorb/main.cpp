#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "hostkit/threads/phase_account.h"

namespace {

using zorb::cli::kExitUsage;

// The command line read the way gzip and zstd read theirs, before CLI11
// parses it: short flags combine ("-9f", "-kfq"), a value may follow its
// flag at once ("-T4", "-ofile"), and a value is never read as a flag ("-T
// -1" gives -T the value "-1"). Every option is looked up in the command's
// own table (and the top level's, which the commands fall through to), so
// an unknown one, anywhere on the line, is named. "-N" and a run of digits
// inside a cluster are the level, where a command has one; CLI11 would read
// "-12" as flags 1 and 2. --fast and --best are levels 1 and 12. What comes
// out uses one form CLI11 cannot misread: "--name=value".
// 0 when every argument is fine, else a message has gone to standard error
// and the exit code is 2.
int Normalize(CLI::App& app, int argc, char** argv, std::vector<std::string>* args) {
  CLI::App* current = &app;  // the command once its name has been seen
  bool positionalOnly = false;
  const auto where = [&] { return current == &app ? std::string("zorb") : "zorb " + current->get_name(); };
  const auto lookup = [&](const std::string& flag) -> const CLI::Option* {
    if (const CLI::Option* o = current->get_option_no_throw(flag)) return o;
    return current == &app ? nullptr : app.get_option_no_throw(flag);
  };
  const auto takesValue = [](const CLI::Option* o) { return o->get_items_expected_min() > 0; };
  const auto hasLevel = [&] { return current != &app && current->get_option_no_throw("--level") != nullptr; };
  const auto unknown = [&](const std::string& flag, const std::string& cluster) {
    std::fprintf(stderr, "%s: unknown option %s%s; see %s --help\n", where().c_str(), flag.c_str(),
                 cluster.empty() ? "" : (" (in " + cluster + ")").c_str(), where().c_str());
    return kExitUsage;
  };
  // The value of the option at argv[*i]: the rest of its argument, or the
  // next argument whatever it looks like.
  const auto valued = [&](const CLI::Option* o, const std::string& flag, const std::string& rest, int* i) {
    if (rest.empty() && *i + 1 >= argc) {
      args->push_back(flag);  // CLI11 says the value is missing
      return;
    }
    const std::string value = rest.empty() ? argv[++*i] : rest;
    if (!o->get_lnames().empty()) {
      args->push_back("--" + o->get_lnames().front() + "=" + value);
    } else {
      args->push_back(flag);
      args->push_back(value);
    }
  };
  args->push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (positionalOnly || arg.size() < 2 || arg[0] != '-') {
      if (!positionalOnly && current == &app) {
        for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
          if (sub->check_name(arg)) current = sub;
        }
      }
      args->push_back(arg);
      continue;
    }
    if (arg == "--") {
      positionalOnly = true;
      args->push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      const size_t eq = arg.find('=');
      const std::string key = arg.substr(0, eq);
      if ((key == "--fast" || key == "--best") && eq == std::string::npos && hasLevel()) {
        args->push_back(key == "--fast" ? "--level=1" : "--level=12");
        continue;
      }
      const CLI::Option* o = lookup(key);
      if (o == nullptr) return unknown(key, "");
      if (eq == std::string::npos && takesValue(o)) {
        valued(o, key, "", &i);
      } else {
        args->push_back(arg);
      }
      continue;
    }
    for (size_t at = 1; at < arg.size();) {
      if (std::isdigit(static_cast<unsigned char>(arg[at]))) {
        const size_t end = std::min(arg.find_first_not_of("0123456789", at), arg.size());
        const std::string digits = arg.substr(at, end - at);
        if (!hasLevel()) return unknown("-" + digits, arg.size() > digits.size() + 1 ? arg : "");
        if (digits.size() > 2 || std::stoi(digits) < 1 || std::stoi(digits) > 12) {
          std::fprintf(stderr, "%s: -%s: the level is -1 (fastest) to -12 (smallest)\n", where().c_str(),
                       digits.c_str());
          return kExitUsage;
        }
        args->push_back("--level=" + digits);
        at = end;
        continue;
      }
      const std::string flag = std::string("-") + arg[at];
      const CLI::Option* o = lookup(flag);
      if (o == nullptr) return unknown(flag, arg.size() > 2 ? arg : "");
      if (takesValue(o)) {
        valued(o, flag, arg.substr(at + 1), &i);
        break;
      }
      args->push_back(flag);
      ++at;
    }
  }
  return 0;
}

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

// A number as CLI11 prints a bound: "12.000000" is "12".
std::string Bound(std::string number) {
  const size_t dot = number.find('.');
  if (dot != std::string::npos && number.find_first_not_of('0', dot + 1) == std::string::npos) number.resize(dot);
  return number;
}

// CLI11's reason in the tool's own words: the system's reason for an input
// it cannot stat, a range as "1 to 12".
std::string Reworded(std::string what) {
  constexpr std::string_view kMissing = "File does not exist: ";
  constexpr std::string_view kFolder = "File is actually a directory: ";
  if (const size_t at = what.find(kMissing); at != std::string::npos) {
    const std::string path = what.substr(at + kMissing.size());
    // CLI11 says this of every path it cannot stat; the system says why.
    struct stat info {};
    const int error = ::stat(path.c_str(), &info) != 0 ? errno : ENOENT;
    return path + ": cannot be read: " + std::strerror(error);
  }
  if (const size_t at = what.find(kFolder); at != std::string::npos) {
    return what.substr(at + kFolder.size()) + ": is a folder, not a file";
  }
  // "--level: Value 13 not in range 1 to 12"
  constexpr std::string_view kValue = "Value ";
  constexpr std::string_view kRange = " not in range ";
  constexpr std::string_view kTo = " to ";
  const size_t value = what.find(kValue);
  const size_t range = what.find(kRange, value == std::string::npos ? 0 : value);
  const size_t to = what.find(kTo, range == std::string::npos ? 0 : range);
  if (value != std::string::npos && range != std::string::npos && to != std::string::npos) {
    const std::string number = what.substr(value + kValue.size(), range - value - kValue.size());
    const std::string low = Bound(what.substr(range + kRange.size(), to - range - kRange.size()));
    const std::string high = Bound(what.substr(to + kTo.size()));
    // The largest double as the upper bound: a check for a positive number.
    const std::string rest =
        high.size() > 30 ? number + " is not a positive number" : number + " is not from " + low + " to " + high;
    return what.substr(0, value) + rest;
  }
  // A range in a description, "[1 - 12]".
  if (const size_t open = what.find('['), dash = what.find(" - ", open == std::string::npos ? 0 : open),
      close = what.find(']', dash == std::string::npos ? 0 : dash);
      open != std::string::npos && dash != std::string::npos && close != std::string::npos) {
    return what.substr(0, open) + what.substr(open + 1, dash - open - 1) + " to " +
           what.substr(dash + 3, close - dash - 3) + what.substr(close + 1);
  }
  return what;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zorb::cli;
  hostkit::phases::Start();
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
  SetupReport(app, common);
  SetupServe(app, common);
  SetupUnpack(app, common);
  SetupClasses(app, common);
  std::vector<std::string> args;
  if (const int code = Normalize(app, argc, argv, &args); code != 0) return code;
  std::vector<char*> rewritten;
  for (std::string& a : args) rewritten.push_back(a.data());
  try {
    app.parse(static_cast<int>(rewritten.size()), rewritten.data());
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
