// The movie file reader over arbitrary bytes. A file it accepts must serve
// every chunk it lists, and must come back the same through the writer: the
// chunks from index 3 on keep their tags and bytes, and a second write gives
// the same file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "hostkit/movie/movie_file.h"

namespace {

using hostkit::Chunk;
using hostkit::Movie;

std::shared_ptr<const Movie> Read(const std::string& name, std::vector<uint8_t> bytes, tav::Result* result,
                                  std::string* error) {
  std::shared_ptr<const Movie> movie;
  *result = hostkit::ReadMovieImage(name, std::make_shared<hostkit::MemorySource>(std::move(bytes)), &movie, error);
  return movie;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  tav::Result r = tav::kOk;
  std::string error;
  const std::shared_ptr<const Movie> movie = Read("fuzz.pkmv", std::vector<uint8_t>(data, data + size), &r, &error);
  if (r != tav::kOk) {
    FUZZ_CHECK(movie == nullptr, error.c_str());
    FUZZ_CHECK(r == tav::kErrBadData, error.c_str());
    FUZZ_CHECK(error.rfind("fuzz.pkmv: chunk ", 0) == 0, error.c_str());
    FUZZ_CHECK(error.find('\n') == std::string::npos, error.c_str());
    return 0;
  }
  FUZZ_CHECK(movie != nullptr, "accepted without a movie");

  std::vector<std::vector<uint8_t>> bytes(movie->chunks().size());
  for (int32_t i = 0; i < movie->chunkCount(); ++i) {
    if (!movie->InUse(i)) continue;
    FUZZ_CHECK(hostkit::ReadWholeChunk(movie->chunks()[i], &bytes[i]) == tav::kOk, "a listed chunk cannot be read");
  }
  for (const hostkit::CastLib& lib : movie->castLibs()) {
    for (const int32_t index : movie->CastLibView(lib.number)) FUZZ_CHECK(movie->InUse(index), "a view names a hole");
  }

  std::vector<uint8_t> image;
  r = hostkit::WriteMovieImage(*movie, &image, &error);
  // Chunks that overlap in the input can add up to more than a file holds.
  if (r == tav::kErrBadParameter) return 0;
  FUZZ_CHECK(r == tav::kOk, error.c_str());
  const std::shared_ptr<const Movie> again = Read("again.pkmv", image, &r, &error);
  FUZZ_CHECK(r == tav::kOk, error.c_str());
  FUZZ_CHECK(again->chunkCount() == movie->chunkCount(), "the chunk count changed");
  for (int32_t i = 3; i < movie->chunkCount(); ++i) {
    FUZZ_CHECK(again->InUse(i) == movie->InUse(i), "an index changed use");
    if (!movie->InUse(i)) continue;
    std::vector<uint8_t> back;
    FUZZ_CHECK(again->chunks()[i].tag == movie->chunks()[i].tag, "a tag changed");
    FUZZ_CHECK(hostkit::ReadWholeChunk(again->chunks()[i], &back) == tav::kOk, "a written chunk cannot be read");
    FUZZ_CHECK(back == bytes[i], "a chunk's bytes changed");
  }
  std::vector<uint8_t> second;
  FUZZ_CHECK(hostkit::WriteMovieImage(*again, &second, &error) == tav::kOk, error.c_str());
  FUZZ_CHECK(second == image, "a second write differs");
  return 0;
}
