// What `zorb compress` does with a movie file, over arbitrary bytes: the
// file read from disk, then the real module, loaded as the host loads it,
// compressing the movie and each of its cast libraries into a file through
// the host's file stream. A run that fails returns an error and leaks
// nothing. A run that succeeds makes a container the reader opens and
// Verify finds no chunk of wrong (a movie the reader accepted must round-
// trip); `zorb expand` rebuilds a movie file from it that the reader
// accepts; the same run again gives the same bytes. A run with one fault
// injected (a fault point chosen from the input) leaks nothing, makes a
// container that holds the movie if it succeeds anyway, and leaves the next
// run unchanged.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/container.h"
#include "container/verify.h"
#include "fuzz_check.h"
#include "fuzz_support.h"
#include "hostkit/files/file_stream.h"
#include "hostkit/host.h"
#include "hostkit/movie/movie_file.h"
#include "hostkit/movie_access/movie_access.h"
#include "support/module_host.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hostkit::FaultKind;

// The host and the module, loaded once for the whole process: the module's
// coverage counters must stay mapped for as long as the fuzzer runs, so it
// is never unloaded. Handles move at every unlock, so a pointer kept past an
// unlock shows up under the address sanitizer.
struct LoadedModule {
  hostkit::Host host{{.moveHandlesOnUnlock = true}};
  std::unique_ptr<hostkit::LoadedModule> module;

  LoadedModule() {
    const tav::Result r = zorb::test::LoadModule(host, &module);
    FUZZ_CHECK(r == tav::kOk, host.loadError().c_str());
  }
};

hostkit::Host& TheHost() {
  static LoadedModule* loaded = new LoadedModule;
  return loaded->host;
}

int32_t NoProgress(int32_t, int32_t) { return 0; }

// One run of the module as the command makes it, into a file through the
// host's buffered file stream: opened, written, its size asked, closed, and
// released (the last release is what puts the buffered bytes in the file).
tav::Result Compress(hostkit::Host& host, tav::ITavPlenkFileCompress& compress, tav::HostMovie* movie,
                     tav::HostCastLib* castLib, Bytes* out) {
  zorb::fuzz::MemoryFile file({});
  tav::Result r = tav::kOk;
  uint32_t size = 0;
  {
    tav::Ref<tav::ITavStream> stream(hostkit::FileStream::New(host.accounting(), host.faults(), file.path()));
    if (!stream) return tav::kErrOutOfMemory;
    if (r = stream->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream); r != tav::kOk) return r;
    r = castLib != nullptr ? compress.CompressCast(movie, castLib, stream.get(), NoProgress)
                           : compress.CompressMovie(movie, stream.get(), NoProgress);
    if (r == tav::kOk) r = stream->GetSize(&size);
    if (r == tav::kOk) r = stream->Close();
  }
  *out = file.Bytes();
  if (r == tav::kOk) FUZZ_CHECK(out->size() == size, "the file stream's size and the file's differ");
  return r;
}

std::string What(int32_t castLib, const std::string& what) {
  return (castLib == 0 ? std::string("the movie run: ") : "the run of cast library " + std::to_string(castLib) + ": ") +
         what;
}

// The container read back and compared with the movie chunk by chunk, then
// rebuilt into a movie file as expand does.
void CheckContainer(const Bytes& bytes, const hostkit::Movie& movie, int32_t castLib) {
  auto c = std::make_shared<container::Container>();
  const container::Status opened = container::Container::OpenBytes(bytes, c.get());
  FUZZ_CHECK(opened.ok(), What(castLib, "the reader refuses the module's container: " + opened.message).c_str());
  FUZZ_CHECK(c->isCastLibrary() == (castLib != 0), What(castLib, "the container has the other form").c_str());
  container::VerifyReport report;
  const container::Status verified = container::Verify(*c, movie, {.castLibNumber = castLib}, &report);
  FUZZ_CHECK(verified.ok(), What(castLib, "Verify cannot compare: " + verified.message).c_str());
  std::string problems;
  for (const std::string& p : report.Problems()) problems += (problems.empty() ? "" : "; ") + p;
  FUZZ_CHECK(report.ok(), What(castLib, "Verify calls the module's own container wrong: " + problems).c_str());

  zorb::fuzz::Rebuilt rebuilt;
  std::string error;
  const tav::Result r = zorb::fuzz::RebuildMovie(c, &rebuilt, &error);
  FUZZ_CHECK(r == tav::kOk, What(castLib, "expand cannot rebuild the movie: " + error).c_str());
  zorb::fuzz::MemoryFile file({});
  FUZZ_CHECK(hostkit::WriteMovieFile(*rebuilt.movie, file.path(), &error) == tav::kOk,
             What(castLib, "expand cannot write the movie: " + error).c_str());
  std::shared_ptr<const hostkit::Movie> again;
  FUZZ_CHECK(hostkit::ReadMovieFile(file.path(), &again, &error) == tav::kOk,
             What(castLib, "expand writes a movie file the reader refuses: " + error).c_str());
}

// The fault point of the input among the calls a clean run made: a kind
// and the call to fail, once or from then on. "" when the run made none.
std::string ArmFault(hostkit::FaultPlan& faults, uint64_t hash) {
  uint64_t total = 0;
  for (int k = 0; k < static_cast<int>(FaultKind::kCount); ++k) total += faults.Calls(static_cast<FaultKind>(k));
  if (total == 0) return {};
  uint64_t pick = hash % total;
  const bool persistent = (hash >> 63) != 0;
  for (int k = 0; k < static_cast<int>(FaultKind::kCount); ++k) {
    const FaultKind kind = static_cast<FaultKind>(k);
    const uint64_t calls = faults.Calls(kind);
    if (pick < calls) {
      faults.Clear();
      faults.FailAt(kind, pick + 1, persistent);
      return std::string(hostkit::FaultKindName(kind)) + (persistent ? " from call " : " at call ") +
             std::to_string(pick + 1) + " of " + std::to_string(calls);
    }
    pick -= calls;
  }
  return {};
}

void Run(hostkit::Host& host, const std::shared_ptr<const hostkit::Movie>& movie, int32_t castLib, uint64_t hash) {
  tav::Ref<tav::ITavPlenkFileCompress> compress;
  FUZZ_CHECK(host.CreateProvider(compress.put()) == tav::kOk, "the module offers no file-compress class");
  tav::Ref<tav::HostMovie> movieObject;
  FUZZ_CHECK(hostkit::OpenMovie(host, movie, movieObject.put()) == tav::kOk, "the movie cannot be opened");
  tav::Ref<tav::HostCastLib> lib;
  if (castLib != 0) {
    FUZZ_CHECK(hostkit::OpenCastLib(movieObject.get(), castLib, lib.put()) == tav::kOk, "no such cast library");
  }
  host.faults().Clear();
  Bytes clean;
  const tav::Result r = Compress(host, *compress.get(), movieObject.get(), lib.get(), &clean);
  if (r != tav::kOk) return;
  CheckContainer(clean, *movie, castLib);

  if (const std::string fault = ArmFault(host.faults(), hash); !fault.empty()) {
    Bytes out;
    const tav::Result faulted = Compress(host, *compress.get(), movieObject.get(), lib.get(), &out);
    const bool injected = host.faults().Injected() > 0;
    host.faults().Clear();
    // Some faults are absorbed on purpose: a bitmap whose JPEG form cannot
    // be measured stays a bitmap. Such a run's container must still hold
    // the movie.
    if (injected && faulted == tav::kOk) CheckContainer(out, *movie, castLib);
  }
  Bytes again;
  FUZZ_CHECK(Compress(host, *compress.get(), movieObject.get(), lib.get(), &again) == tav::kOk,
             What(castLib, "a run after a faulted one fails").c_str());
  FUZZ_CHECK(again == clean, What(castLib, "the same run gives other bytes").c_str());
}

}  // namespace

// The module is loaded before the fuzzer starts, so its coverage counters
// are counted from the first input on. The replay driver does not call
// this; the first input loads the module there.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheHost();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hostkit::Host& host = TheHost();
  const Bytes input(data, data + size);
  zorb::fuzz::MemoryFile file(input);
  std::shared_ptr<const hostkit::Movie> movie;
  std::string error;
  if (hostkit::ReadMovieFile(file.path(), &movie, &error) != tav::kOk) return 0;

  const uint64_t hash = zorb::fuzz::InputHash(input);
  Run(host, movie, 0, hash);
  for (const hostkit::CastLib& lib : movie->castLibs()) Run(host, movie, lib.number, hash);
  host.faults().Clear();
  const std::string leaks = host.LeakReport();
  FUZZ_CHECK(leaks.empty(), ("the host still has alive: " + leaks).c_str());
  return 0;
}
