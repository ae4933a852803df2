// Movie files on disk: the reader checks a file before anything is read
// through it and keeps only the map and the small structures, serving chunk
// data from the file when asked; the writer makes a file from a movie model,
// streaming each chunk's data from its source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/movie/chunk_source.h"
#include "hostkit/movie/movie.h"

namespace hostkit {

// Opens and checks `path` (both byte orders). On failure *out is null and
// `error` is one line naming the file and, for damage, the chunk index and
// tag at fault: kErrFileIo when the file cannot be read, kErrBadData when it
// is no movie file or is damaged, kErrOutOfMemory.
//
// The movie keeps the file open (one descriptor, shared by every chunk's
// source) for as long as any of its chunks lives; chunk data is read from
// the file only when a source is asked for it.
tav::Result ReadMovieFile(const std::string& path, std::shared_ptr<const Movie>* out, std::string* error);

// The same checks over the image of a whole movie file in `file` (bytes in
// memory, for instance); `name` stands for the file in messages. Each chunk
// of the movie is a slice of `file`, which the movie shares.
tav::Result ReadMovieImage(const std::string& name, std::shared_ptr<ByteSource> file, std::shared_ptr<const Movie>* out,
                           std::string* error);

// Writes `movie` as a movie file at `path` (replacing it), in the movie's
// byte order, with every chunk at the index it has: the header, "imap",
// "mmap", then every chunk in use in index order, each padded to an even
// size. Chunk data is streamed from its source in steps. kErrFileIo with
// `error` when the file cannot be written; a chunk source's failure with its
// chunk named; kErrBadParameter when the file would pass 4 GiB or when
// `path` is the file the movie's chunks are read from (nothing is touched);
// kErrOutOfMemory. A failed write removes what it wrote.
tav::Result WriteMovieFile(const Movie& movie, const std::string& path, std::string* error);

// The same file as bytes in memory, for small movies; *out is empty on
// failure.
tav::Result WriteMovieImage(const Movie& movie, std::vector<uint8_t>* out, std::string* error);

}  // namespace hostkit
