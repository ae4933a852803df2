// The data behind the general compressor's choice of level: every chunk of
// a movie cut into the pieces the compressor makes (whole up to a stretch,
// stretches beyond), each compressed at levels 1 to 9 with libdeflate, and a
// line per piece with its tag, size, the probe's ratio (a sample at the
// fastest level) and, per level, the compressed size and the thread's CPU
// time. Pieces run on every core; each figure is the piece's own.
//
//   zorb_level_survey MOVIE > pieces.tsv
#include <libdeflate.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/codecs/piece_codec.h"
#include "hostkit/movie/movie.h"
#include "hostkit/movie/movie_file.h"
#include "hostkit/tag_text.h"

namespace {

constexpr int kLevels = 9;

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Piece {
  const hostkit::Chunk* chunk;
  int32_t index;
  uint64_t offset;
  size_t n;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zorb_level_survey MOVIE\n");
    return 2;
  }
  std::shared_ptr<const hostkit::Movie> movie;
  std::string error;
  if (hostkit::ReadMovieFile(argv[1], &movie, &error) != tav::kOk) {
    std::fprintf(stderr, "zorb_level_survey: %s\n", error.c_str());
    return 1;
  }
  std::vector<Piece> pieces;
  for (int32_t i = 0; i < movie->chunkCount(); ++i) {
    const hostkit::Chunk* c = movie->ChunkAt(i);
    if (c == nullptr || c->size() == 0) continue;
    for (uint64_t at = 0; at < c->size(); at += hostkit::kStretchSize) {
      pieces.push_back({c, i, at, size_t(std::min<uint64_t>(hostkit::kStretchSize, c->size() - at))});
    }
  }
  std::vector<std::string> lines(pieces.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    std::array<libdeflate_compressor*, kLevels + 1> c{};
    for (int l = 1; l <= kLevels; ++l) c[l] = libdeflate_alloc_compressor(l);
    std::vector<uint8_t> in, out;
    for (size_t k = next++; k < pieces.size(); k = next++) {
      const Piece& p = pieces[k];
      in.resize(p.n);
      if (p.chunk->ReadShared(p.offset, in.data(), p.n) != tav::kOk) {
        failed = true;
        continue;
      }
      out.resize(libdeflate_deflate_compress_bound(nullptr, p.n));
      // The probe's samples (four of 4 KiB, spread evenly) at levels 1 and 6.
      std::array<size_t, 2> sampled{};
      if (p.n >= 16 * 1024) {
        for (int s = 0; s < 2; ++s) {
          for (size_t i = 0; i < 4; ++i) {
            const size_t at = (p.n - 4096) / 3 * i;
            const size_t size =
                libdeflate_deflate_compress(c[s == 0 ? 1 : 6], in.data() + at, 4096, out.data(), out.size());
            sampled[s] += size == 0 ? 4096 : size;
          }
        }
      }
      char head[128];
      std::snprintf(head, sizeof head, "%d\t%s\t%zu\t%d\t%zu\t%zu", p.index, hostkit::TagText(p.chunk->tag).c_str(),
                    p.n, hostkit::LooksIncompressible(in.data(), p.n) ? 1 : 0, sampled[0], sampled[1]);
      std::string line = head;
      for (int l = 1; l <= kLevels; ++l) {
        const double t0 = ThreadSeconds();
        const size_t size = libdeflate_deflate_compress(c[l], in.data(), p.n, out.data(), out.size());
        const double t1 = ThreadSeconds();
        char figures[64];
        std::snprintf(figures, sizeof figures, "\t%zu\t%.7f", size == 0 ? p.n : size, t1 - t0);
        line += figures;
      }
      lines[k] = std::move(line);
    }
    for (libdeflate_compressor* x : c) libdeflate_free_compressor(x);
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  std::printf("index\ttag\tbytes\tstored\tsample1\tsample6");
  for (int l = 1; l <= kLevels; ++l) std::printf("\tsize%d\tcpu%d", l, l);
  std::printf("\n");
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  return failed ? 1 : 0;
}
