// The subcommands of the zorb command line. Each file holds one: a setup
// function that registers its options on the application and a callback
// that does the work.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace zorb::cli {

// Options every command shares.
struct CommonOptions {
  std::string modulePath;  // the module library to load
  bool quiet = false;
  bool verbose = false;
  bool noProgress = false;
  bool force = false;
  unsigned threads = 0;   // 0: every core
  int level = 0;          // the general compressor's level; 0: each piece's own
  int standardLevel = 8;  // the standard compressor's level: a package's inputs
};

// The version of zorb, printed by --version.
const char* Version();

// Exit codes: 0 success, 1 failure, 2 wrong usage, 128 + the signal after
// SIGINT, SIGTERM or SIGHUP.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

void SetupBuild(CLI::App& app, CommonOptions& common);
void SetupCompress(CLI::App& app, CommonOptions& common);
void SetupPackage(CLI::App& app, CommonOptions& common);
void SetupInspect(CLI::App& app, CommonOptions& common);
void SetupExpand(CLI::App& app, CommonOptions& common);
void SetupVerify(CLI::App& app, CommonOptions& common);
void SetupUnpack(CLI::App& app, CommonOptions& common);
void SetupClasses(CLI::App& app, CommonOptions& common);
void SetupTest(CLI::App& app, CommonOptions& common);
void SetupReport(CLI::App& app, CommonOptions& common);
void SetupServe(CLI::App& app, CommonOptions& common);

// The module library named by the ZORB_MODULE environment variable; else
// the one the build made, for the zorb of a build tree; else the one
// installed with zorb, ../lib/zorb/libzorbfile.so from its folder.
std::string DefaultModulePath();

}  // namespace zorb::cli
