// What the commands share: failing with one line, the host with the module
// loaded, and the flags of commands that write an output.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// The flags commands share, each where it means something: --version on
// every command; -q (and -v) on every command that prints more than errors;
// -f, --no-progress and -T/--threads as asked.
enum SharedFlag : unsigned {
  kQuiet = 1,
  kVerbose = 2,
  kForce = 4,
  kNoProgress = 8,
  kThreads = 16,
};
void AddSharedFlags(CLI::App* sub, CommonOptions& common, unsigned flags);
// -f, -q, --no-progress and -T on a command that writes an output.
void AddOutputFlags(CLI::App* sub, CommonOptions& common);

// Ends a command's help with an example.
void SetExample(CLI::App* sub, const std::string& example);

// The output name an input gets without -o: its file name with its extension
// replaced by `extension` (or `extension` added when it has none), in
// `folder` when one is given, else beside the input.
std::string DefaultOutputName(const std::string& input, const std::string& extension, const std::string& folder = "");

// Where each of `inputs` goes: `output` (-o) for a single input, else the
// default name in `folder`. -o with several inputs, or -o with
// --output-dir, is wrong usage and fails with exit code 2.
std::vector<std::string> OutputNames(const char* command, const std::vector<std::string>& inputs,
                                     const std::string& output, const std::string& folder,
                                     const std::string& extension);

// Runs `run` on each input in turn. A failing input is reported (by its own
// Fail line) and the others go on; then the command fails with 1 (2 when
// an input failed for wrong usage), after one line counting the failures
// when there were several inputs. A signal ends the loop at once with its
// exit code.
void ForEachInput(const char* command, size_t count, const std::function<void(size_t)>& run);

}  // namespace zorb::cli
