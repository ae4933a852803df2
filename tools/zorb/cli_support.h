// What the commands share: failing with one line, the host with the module
// loaded, and the flags of commands that write an output.
#pragma once

#include <memory>
#include <string>

#include "commands.h"
#include "hostkit/host.h"

namespace zorb::cli {

// Ends the command: prints "zorb <command>: <message>" on standard error and
// leaves with `code`.
[[noreturn]] void Fail(const std::string& command, const std::string& message, int code = kExitFailure);

// "<what>: <result name>" for a failed host or module call.
std::string WithResult(const std::string& what, tav::Result result);

// A host with the compressor module loaded and registered, the standard
// compressor plug-ins and the movie access service installed.
class Session {
 public:
  Session(const std::string& command, const CommonOptions& common);
  ~Session();
  hostkit::Host& host() { return *host_; }
  // A new object offering the file-compress interface.
  tav::Ref<tav::ITavPlenkFileCompress> NewCompressor();

 private:
  std::string command_;
  std::unique_ptr<hostkit::Host> host_;
  std::unique_ptr<hostkit::LoadedModule> module_;
};

// -f, -q and --no-progress on a command that writes an output.
void AddOutputFlags(CLI::App* sub, CommonOptions& common);

}  // namespace zorb::cli
