// Compresses a generated movie of 256 MiB whose chunk data is made on the
// fly (the movie itself takes no memory), into a file, and reports the
// throughput and the process's peak resident memory: streaming keeps it
// bounded by the largest chunk, the initial load segment and the map. The
// same bytes cut into hundreds of thousands of chunks show the cost per
// chunk.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "hostkit/files/file_stream.h"
#include "hostkit/host.h"
#include "hostkit/movie/movie_builder.h"
#include "hostkit/movie_access/movie_access.h"
#include "support/module_host.h"

namespace {

using namespace tav;

// Media-like bytes, about half compressible, made from the offset alone.
class GeneratedSource final : public hostkit::ChunkSource {
 public:
  GeneratedSource(uint32_t size, uint32_t seed) : size_(size), seed_(seed) {}
  uint64_t size() const override { return size_; }
  Result Read(uint64_t offset, void* dest, size_t n) override {
    if (!hostkit::InRange(offset, n, size_)) return kErrBadParameter;
    auto* out = static_cast<uint8_t*>(dest);
    for (size_t i = 0; i < n; ++i) {
      const auto at = static_cast<uint32_t>(offset + i);
      uint32_t x = (at / 16) * 2654435761u ^ seed_;
      x ^= x >> 13;
      out[i] = static_cast<uint8_t>((at & 8) ? (x & 0x0F) : (at >> 5));
    }
    return kOk;
  }

 private:
  uint32_t size_;
  uint32_t seed_;
};

double PeakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// Compresses `movie` into a file once per iteration, as `zorb compress` does
// (the output's writes held while the module writes), and reports the
// counters common to every case.
void CompressIntoFile(benchmark::State& state, const std::shared_ptr<const hostkit::Movie>& movie, int64_t bytes,
                      int64_t chunks) {
  hostkit::Host host;
  std::unique_ptr<hostkit::LoadedModule> module;
  if (zorb::test::LoadModule(host, &module) != kOk) {
    state.SkipWithError("cannot load the module");
    return;
  }
  const std::string path =
      (std::filesystem::temp_directory_path() / ("zorb-bench-" + std::to_string(::getpid()) + ".zorb")).string();
  const double before = PeakResidentMiB();
  uint64_t written = 0;
  for (auto _ : state) {
    Ref<HostMovie> movieObject;
    hostkit::OpenMovie(host, movie, movieObject.put());
    Ref<ITavPlenkFileCompress> compress;
    host.CreateProvider(compress.put());
    Ref<hostkit::FileStream> output(hostkit::FileStream::New(host.accounting(), host.faults(), path));
    output->Open(kStreamModeReadWrite, kOpenOptionStream);
    output->SetSize(0);
    output->HoldWrites(true);
    if (compress->CompressMovie(movieObject.get(), output.get(), nullptr) != kOk || output->HoldWrites(false) != kOk) {
      state.SkipWithError("the run failed");
      break;
    }
    output->GetSize(reinterpret_cast<uint32_t*>(&written));
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
  state.SetItemsProcessed(int64_t(state.iterations()) * chunks);
  state.counters["peak_rss_MiB"] = PeakResidentMiB();
  state.counters["rss_growth_MiB"] = PeakResidentMiB() - before;
  state.counters["output_MiB"] = double(written & 0xFFFFFFFFu) / (1 << 20);
}

void CompressGeneratedMovie(benchmark::State& state) {
  const uint32_t chunkSize = uint32_t(state.range(0)) << 10;
  const uint32_t chunks = uint32_t((uint64_t(256) << 20) / chunkSize);
  hostkit::MovieBuilder b;
  const int32_t lib = b.AddCastLib("Generated", 2000);
  std::vector<MemberRef> order;
  for (uint32_t i = 0; i < chunks; ++i) {
    const MemberRef m = b.AddMember(lib, hostkit::MemberType::kOther);
    b.AddMemberChunk(m, "XMED", std::make_shared<GeneratedSource>(chunkSize, i));
    order.push_back(m);
  }
  b.SetScoreOrder(order);
  CompressIntoFile(state, b.Build(), int64_t(256) << 20, chunks);
}

// The same 210 MB cut into range(0) chunks: each owned by a member of its
// own (range(1) = 1; libraries of 60000 members, the score order lists them
// all) or owned by nobody (0). Every pass must stay linear in the chunks, and
// the time per chunk beyond the codec's small: items_per_second shows it.
void CompressManyChunks(benchmark::State& state) {
  constexpr uint64_t kTotal = 210'000'000;
  constexpr int32_t kMembersPerLib = 60000;
  const auto chunks = uint32_t(state.range(0));
  const bool owned = state.range(1) != 0;
  const auto chunkSize = uint32_t(kTotal / chunks);
  hostkit::MovieBuilder b;
  std::vector<MemberRef> order;
  int32_t lib = b.AddCastLib("Generated", 2000);
  if (!owned) order.push_back(b.AddMember(lib, hostkit::MemberType::kOther));  // a score order, no chunks
  for (uint32_t i = 0; i < chunks; ++i) {
    auto data = std::make_shared<GeneratedSource>(chunkSize, i);
    if (!owned) {
      b.AddChunk("XDAT", std::move(data));
      continue;
    }
    if (i != 0 && i % kMembersPerLib == 0) lib = b.AddCastLib("Generated", 2000);
    const MemberRef m = b.AddMember(lib, hostkit::MemberType::kOther);
    b.AddMemberChunk(m, "XMED", std::move(data));
    order.push_back(m);
  }
  b.SetScoreOrder(order);
  CompressIntoFile(state, b.Build(), int64_t(chunkSize) * chunks, chunks);
}

// Chunk sizes in KiB: many small chunks, and fewer large ones.
BENCHMARK(CompressGeneratedMovie)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(CompressManyChunks)
    ->ArgNames({"chunks", "owned"})
    ->ArgsProduct({{100'000, 500'000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
