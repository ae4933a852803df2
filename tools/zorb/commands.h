// The subcommands of the zorb command line. Each registers its options on
// the application and does its work in a callback.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace zorb::cli {

// Options every command shares.
struct CommonOptions {
  std::string modulePath;  // the module library to load
  bool quiet = false;
};

// Exit codes: 0 success, 1 failure, 2 wrong usage, 130 cancelled.
inline constexpr int kExitFailure = 1;

void SetupClasses(CLI::App& app, CommonOptions& common);

// The module library that sits beside the zorb binary's build, or the one
// named by the ZORB_MODULE environment variable.
std::string DefaultModulePath();

}  // namespace zorb::cli
