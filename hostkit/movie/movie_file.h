// Movie files on disk: the reader checks a file before anything is read
// through it and keeps only the map and the small structures, serving chunk
// data from the file when asked; the writer makes a file from a movie model,
// streaming each chunk's data from its source.
#pragma once

#include <memory>
#include <string>

#include "hostkit/movie/movie.h"

namespace hostkit {

// Opens and checks `path` (both byte orders). On failure *out is null and
// `error` is one line naming the file and, for damage, the chunk index and
// tag at fault: kErrFileIo when the file cannot be read, kErrBadData when it
// is no movie file or is damaged, kErrOutOfMemory.
tav::Result ReadMovieFile(const std::string& path, std::shared_ptr<const Movie>* out, std::string* error);

// Writes `movie` as a movie file at `path` (replacing it), in the movie's
// byte order, with every chunk at the index it has. kErrFileIo with `error`
// when the file cannot be written; a chunk source's failure with its chunk
// named.
tav::Result WriteMovieFile(const Movie& movie, const std::string& path, std::string* error);

}  // namespace hostkit
