// The movie file reader over arbitrary bytes, both ways it reads: from a file
// on disk (what every command opens) and from an image in memory. The two
// must agree on every file. A refusal is kErrBadData with one line naming a
// chunk. A file they accept must serve every chunk it lists, and must come
// back the same through the writers: the chunks from index 3 on keep their
// tags and bytes, a second write gives the same file, and the file writer
// writes what the image writer does, but refuses to write over the file the
// movie is read from. A file that shrinks under the movie makes its chunks
// fail to read, never read wrong.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_support.h"
#include "hostkit/movie/movie_file.h"

namespace {

using hostkit::Movie;
using Bytes = std::vector<uint8_t>;

std::shared_ptr<const Movie> ReadImage(const std::string& name, Bytes bytes, tav::Result* result, std::string* error) {
  std::shared_ptr<const Movie> movie;
  *result = hostkit::ReadMovieImage(name, std::make_shared<hostkit::MemorySource>(std::move(bytes)), &movie, error);
  return movie;
}

std::shared_ptr<const Movie> ReadFile(const std::string& path, tav::Result* result, std::string* error) {
  std::shared_ptr<const Movie> movie;
  *result = hostkit::ReadMovieFile(path, &movie, error);
  return movie;
}

// Every chunk in use, read whole; a chunk that cannot be read stops the run.
std::vector<Bytes> ReadChunks(const Movie& movie) {
  std::vector<Bytes> bytes(movie.chunks().size());
  for (int32_t i = 0; i < movie.chunkCount(); ++i) {
    if (!movie.InUse(i)) continue;
    FUZZ_CHECK(hostkit::ReadWholeChunk(movie.chunks()[i], &bytes[i]) == tav::kOk, "a listed chunk cannot be read");
  }
  return bytes;
}

// The writers: the image again through the image reader, then the file
// writer's file beside it.
void CheckWrites(const Movie& movie, const std::vector<Bytes>& chunks) {
  Bytes image;
  std::string error;
  tav::Result r = hostkit::WriteMovieImage(movie, &image, &error);
  zorb::fuzz::MemoryFile written({});
  std::string fileError;
  const tav::Result fileResult = hostkit::WriteMovieFile(movie, written.path(), &fileError);
  FUZZ_CHECK(fileResult == r, (error + " / " + fileError).c_str());
  // Chunks that overlap in the input can add up to more than a file holds.
  if (r == tav::kErrBadParameter) return;
  FUZZ_CHECK(r == tav::kOk, error.c_str());
  FUZZ_CHECK(written.Bytes() == image, "the file writer and the image writer differ");

  const std::shared_ptr<const Movie> again = ReadImage("again.pkmv", image, &r, &error);
  FUZZ_CHECK(r == tav::kOk, error.c_str());
  FUZZ_CHECK(again->chunkCount() == movie.chunkCount(), "the chunk count changed");
  for (int32_t i = 3; i < movie.chunkCount(); ++i) {
    FUZZ_CHECK(again->InUse(i) == movie.InUse(i), "an index changed use");
    if (!movie.InUse(i)) continue;
    Bytes back;
    FUZZ_CHECK(again->chunks()[i].tag == movie.chunks()[i].tag, "a tag changed");
    FUZZ_CHECK(hostkit::ReadWholeChunk(again->chunks()[i], &back) == tav::kOk, "a written chunk cannot be read");
    FUZZ_CHECK(back == chunks[i], "a chunk's bytes changed");
  }
  Bytes second;
  FUZZ_CHECK(hostkit::WriteMovieImage(*again, &second, &error) == tav::kOk, error.c_str());
  FUZZ_CHECK(second == image, "a second write differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  const Bytes input(data, data + size);
  zorb::fuzz::MemoryFile file(input);
  const std::string& path = file.path();

  tav::Result r = tav::kOk;
  std::string error;
  const std::shared_ptr<const Movie> movie = ReadFile(path, &r, &error);
  tav::Result imageResult = tav::kOk;
  std::string imageError;
  const std::shared_ptr<const Movie> image = ReadImage(path, input, &imageResult, &imageError);
  FUZZ_CHECK(r == imageResult && error == imageError, (error + " / " + imageError).c_str());
  if (r != tav::kOk) {
    FUZZ_CHECK(movie == nullptr && image == nullptr, error.c_str());
    FUZZ_CHECK(r == tav::kErrBadData, error.c_str());
    FUZZ_CHECK(error.rfind(path + ": chunk ", 0) == 0, error.c_str());
    FUZZ_CHECK(error.find('\n') == std::string::npos, error.c_str());
    return 0;
  }
  FUZZ_CHECK(movie != nullptr && image != nullptr, "accepted without a movie");

  const std::vector<Bytes> chunks = ReadChunks(*movie);
  FUZZ_CHECK(image->chunkCount() == movie->chunkCount(), "the readers disagree on the chunk count");
  const std::vector<Bytes> imageChunks = ReadChunks(*image);
  for (int32_t i = 0; i < movie->chunkCount(); ++i) {
    FUZZ_CHECK(image->InUse(i) == movie->InUse(i), "the readers disagree on an index's use");
    FUZZ_CHECK(image->chunks()[i].tag == movie->chunks()[i].tag, "the readers disagree on a tag");
    FUZZ_CHECK(imageChunks[i] == chunks[i], "the readers disagree on a chunk's bytes");
  }
  for (const hostkit::CastLib& lib : movie->castLibs()) {
    for (const int32_t index : movie->CastLibView(lib.number)) FUZZ_CHECK(movie->InUse(index), "a view names a hole");
  }

  CheckWrites(*movie, chunks);
  // The file the movie is read from, under another spelling of its path.
  const std::string other = "/dev/fd/" + path.substr(path.rfind('/') + 1);
  FUZZ_CHECK(hostkit::WriteMovieFile(*movie, other, &error) == tav::kErrBadParameter,
             "the file writer wrote over the movie's own file");
  FUZZ_CHECK(file.Bytes() == input, "refusing to write over its own file changed it");

  // The file shrinks under the movie: every chunk reads as before or fails.
  file.Truncate(size == 0 ? 0 : zorb::fuzz::InputHash(input) % size);
  for (int32_t i = 0; i < movie->chunkCount(); ++i) {
    if (!movie->InUse(i)) continue;
    Bytes bytes;
    const tav::Result read = hostkit::ReadWholeChunk(movie->chunks()[i], &bytes);
    FUZZ_CHECK(read == tav::kOk || read == tav::kErrFileIo, tav::ResultName(read));
    if (read == tav::kOk) FUZZ_CHECK(bytes == chunks[i], "a chunk of a shrunken file reads wrong");
  }
  return 0;
}
