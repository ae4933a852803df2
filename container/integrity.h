// The integrity of a container or a package without its source: the
// structure, every chunk expanded and checked against its recorded size and
// its zlib stream's own checksum (adler-32), every JPEG decoded, and the map
// against the data area, which its chunks must cover exactly. Memory stays
// bounded whatever the file claims: chunks are read front to back in blocks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "container/chunk_check.h"
#include "container/container.h"
#include "container/package.h"

namespace container {

struct IntegrityReport {
  // What is damaged, one line each, naming the chunk or the part
  // ("chunk 17 (\"BITD\"): corrupt zlib data (incorrect data check)").
  std::vector<std::string> problems;
  // Chunks stored as is (the null compressor): no checksum covers their
  // bytes, so a changed byte that keeps their length goes unseen. One line
  // each, naming the chunk.
  std::vector<std::string> unchecked;
  size_t chunks = 0;      // listed in the map; for a package, its inputs
  size_t checked = 0;     // read to their end against a checksum
  size_t notWritten = 0;  // listed, but no bytes were written for them
  size_t damaged = 0;     // that could not be read or failed their check
  bool ok() const { return problems.empty(); }
};

// `c` is open; its structure has been checked by Open. Besides the fixed
// fields and the map against the data area: the initial load segment is
// walked whether or not a chunk lies in it, the movie `zorb expand` would
// rebuild is planned (so a container called intact is one expand takes),
// every listed chunk is read, in the order that reads the segment once, and
// a member whose record says JPEG must hold a JPEG.
IntegrityReport CheckContainer(Container& c);
IntegrityReport CheckPackage(Package& p);

}  // namespace container
