// What `zorb test` and `zorb expand` both ask of a container, written once
// so that a container one of them calls damaged the other refuses, with the
// same line: the map against the data area and the fields the format fixes
// (no chunk read for either), and each chunk's bytes as they pass, their
// size and checksum checked by their reader and a JPEG decoded where one is
// found or promised.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "container/container.h"
#include "container/jpeg_check.h"
#include "hostkit/movie/movie.h"

namespace container {

// The chunks of the data area in file order must follow each other with no
// byte between or shared, and cover it to its end: the writer leaves no
// gap. One line each, appended to `problems`, then AddFixedFieldProblems'.
void AddMapProblems(const Container& c, std::vector<std::string>* problems);

// What the format fixes in the map beyond what Open checks: entry 2 is the
// initial load segment "ILS " at offset 0, and every entry with no bytes of
// its own in the data area (inside the segment, or not written) has
// compressor index 0. One line each, appended to `problems`.
void AddFixedFieldProblems(const Container& c, std::vector<std::string>* problems);

// The checks of one chunk's expanded bytes beyond what its reader makes (its
// recorded size, its zlib stream's checksum): an "ediM" whose bytes begin a
// JPEG is decoded, and one whose member's record says JPEG must begin one.
// Safe to share between threads once learned.
class ChunkCheck {
 public:
  // Notes what the movie's structures promise: the chunks owned by members
  // whose record says JPEG. `movie` as MoviePlan::Make hands it to `look`.
  void Learn(const hostkit::Movie& movie);

  // Appends to `problems` a line for each media chunk the key table gives a
  // member of the load order, that the media policy keeps by the member's
  // record and that the map does not list or lists as not written; the
  // policy's dropped media may be either. Fails when the structures the
  // load order is made of cannot be read. After Learn.
  Status AddKeptMediaProblems(Container& c, std::vector<std::string>* problems) const;

  // Whether the chunk's bytes are looked into at all: a chunk this says no
  // to is checked by being read to its end.
  bool LooksInto(const MapEntry& e) const;

  // Reads `reader`, the chunk of `e`, to its end, handing every byte to
  // `tap` (when given) in order as it is read; `tap` must not throw.
  // Failures name the chunk (the reader's, or what the decoder found).
  // kErrOutOfMemory when a JPEG needs more than kJpegMemory to decode: its
  // bytes were still read to their end and nothing wrong was found.
  // `decodedJpeg`, when given: the bytes were decoded as a JPEG.
  Status Read(const MapEntry& e, ChunkReader& reader, const ChunkTap& tap, bool* decodedJpeg = nullptr) const;

  // The same for the chunk's bytes held whole, already read to their end
  // by their reader.
  Status Check(const MapEntry& e, std::span<const uint8_t> bytes, bool* decodedJpeg = nullptr) const;

 private:
  bool MustBeJpeg(int32_t index) const;
  // The line for a promised JPEG that is not one.
  static Status NotJpeg(const MapEntry& e);

  std::vector<int32_t> jpegs_;  // ascending
  // Each member record's media format, ascending by the record's index.
  std::vector<std::pair<int32_t, uint32_t>> formats_;
};

}  // namespace container
