// What the commands share: failing with one line, the host with the module
// loaded, and the flags of commands that write an output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "hostkit/host.h"
#include "hostkit/movie/movie.h"

namespace zorb::cli {

// Ends the command: prints "zorb <command>: <message>" on standard error and
// leaves with `code`.
[[noreturn]] void Fail(const std::string& command, const std::string& message, int code = kExitFailure);

// "<what>: <result name> (<its meaning>)" for a failed host or module call.
std::string WithResult(const std::string& what, tav::Result result);

// A sentence saying what a result code the module or the host returns
// means ("the movie's version is below the oldest one the module takes").
const char* ResultMeaning(tav::Result result);

// What a file is, told by its first bytes: "RIFX"/"XFIR" with a container's
// or a movie's form type, or "RIFF" and "Plux" (after one zero byte when
// written at an odd position).
enum class FileKind { kContainer, kPackage, kMovie, kUnknown };
FileKind SniffKind(const std::string& path, uint64_t* packageStart = nullptr);
// "a container", "a package", "a movie".
const char* KindName(FileKind kind);

// Ends the command unless `path` is a regular file that can be opened for
// reading, with the system's reason: a FIFO, a device or a socket would
// block or never end, so it is refused by name.
void RequireRegularFile(const std::string& command, const std::string& path);
// The path to read an input by: a regular file's own; for "-" (standard
// input), a FIFO or a character device, a copy of all its bytes in a file
// no name reaches, which messages name as the user did. Fails like
// RequireRegularFile for anything else.
std::string ReadableInput(const std::string& command, const std::string& path);

// Ends the command when `path` is a file of another kind than `expected`,
// naming what it is and which command takes it ("x.zorb is a container, not
// a movie; use zorb expand"). A file of no known kind is left for the
// reader, which says what is wrong with it.
void RequireKind(const std::string& command, const std::string& path, FileKind expected);

// Ends the command unless `path` names a module file that exists, naming it
// as the module (and ZORB_MODULE when that named it); the name to give it in
// a later message.
std::string RequireModule(const std::string& command, const std::string& path);

// The module file as the loader is to get it: a bare name would be looked
// for along the library path, while --module names a file.
inline std::string ModuleFile(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

// How the commands count a movie's or a container's content: its chunks
// are the indices from 3 on that hold data (0 to 2 are the file's own
// header and maps, in a container 2 is the initial load segment), its bytes
// their data bytes, expanded, without chunk headers or pad bytes.
struct ChunkTally {
  uint64_t chunks = 0;
  uint64_t bytes = 0;
};
// Of a movie, or of the view of its cast library `castLib` (0: the whole).
ChunkTally TallyOf(const hostkit::Movie& movie, int32_t castLib = 0);
// "12 chunks of 3456 bytes".
std::string TallyText(const ChunkTally& tally);

// The line a command that wrote a compressed output ends with, on standard
// error: "<output>: <written> bytes from <source> (<ratio>%)", the ratio
// being `written` to `sourceBytes`.
void PrintWritten(const std::string& output, uint64_t written, const std::string& source, uint64_t sourceBytes);

// `message` with every mention of the temporary file `temp` replaced by the
// user's name for the output, `output`.
std::string UserNames(std::string message, const std::string& temp, const std::string& output);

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

// Text as a JSON document gives it: valid UTF-8 as it is, but a backslash
// and every byte outside a valid UTF-8 sequence written \xNN, so any file
// gives a valid document and the bytes can be told back from it.
std::string JsonText(std::string_view bytes);

}  // namespace zorb::cli
