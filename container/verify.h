// Compares a container with the movie it was made from, chunk by chunk.
//
// Each index of the source (and each index the container lists that the
// source lacks) gets a verdict:
//   equal        the container gives back the source's bytes under its tag;
//   transformed  the bytes differ in a way the writer means them to, with
//                the reason (a key table or member record written afresh,
//                media dropped by policy, a chunk written without content);
//   wrong        anything else, with one line saying what differs;
//   omitted      rightly absent from the map (indices 0 and 1 as listed,
//                tags the writer skips, chunks outside a cast library's
//                view);
//   not compared index 0, 1 and the memory map, whose bytes the container
//                does not carry (map entry 2 holds the initial load segment).
//
// A chunk the container cannot expand is wrong, with the reader's message;
// Verify itself fails only when it cannot compare at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "container/container.h"
#include "hostkit/movie/movie.h"

namespace container {

enum class ChunkStatus { kEqual, kTransformed, kWrong, kOmitted, kNotCompared };
const char* StatusName(ChunkStatus status);

enum class Reason {
  kNone,
  kKeyTableRewritten,
  kMemberRecordRewritten,
  kMediaDropped,
  kWrittenEmpty,
  // Recognised once the writer converts media: a "BITD" stored as "ediM"
  // JPEG data, and a "snd " whose bytes the host supplies. Until then such
  // chunks are wrong.
  kBitmapAsJpeg,
  kSoundFromHost,
};
const char* ReasonText(Reason reason);

struct ChunkVerdict {
  int32_t index = 0;
  tav::Tag tag = 0;        // the source's, or the container's for an index the source lacks
  tav::Tag storedTag = 0;  // the map entry's tag; 0 when not listed
  ChunkStatus status = ChunkStatus::kWrong;
  Reason reason = Reason::kNone;
  std::string detail;  // what differs, for a wrong chunk; else empty or a note
};

// chunk 17 ("BITD"): wrong: 120 bytes differ from the source's 128
std::string Describe(const ChunkVerdict& verdict);

struct VerifySummary {
  size_t equal = 0;
  size_t transformed = 0;
  size_t wrong = 0;
  size_t omitted = 0;
  size_t notCompared = 0;
};

struct VerifyReport {
  std::vector<ChunkVerdict> chunks;  // ascending by index
  VerifySummary summary;
  // Disagreements of the header with the source (the version words).
  std::vector<std::string> headerProblems;

  bool ok() const { return summary.wrong == 0 && headerProblems.empty(); }
  const ChunkVerdict* Find(int32_t index) const;
  // Describe() of every wrong chunk, then the header problems.
  std::vector<std::string> Problems() const;
};

struct VerifyOptions {
  // The cast library the container was made of ("FGDC"); 0 for a movie.
  int32_t castLibNumber = 0;
  // Threads that expand the container's chunks ahead of their comparison,
  // and compare them there or read the source's bytes ahead: 0 for every
  // core, 1 for none (each is expanded as it is compared). The verdicts are
  // the same either way.
  unsigned threads = 1;
};

// kErrBadParameter when the container's form and the options disagree or
// the cast library is unknown; a failing source read with its chunk named.
// Chunks are read one at a time, in the container's read order, and
// compared a block of each side at a time; with worker threads the chunks
// of up to kWholeChunkLimit are expanded whole ahead of their turn, within
// kReadAheadBudget, and compared with the source's bytes where they are
// expanded (the source read with ReadShared; where it cannot be, here). No larger chunk is held whole: only a key table
// or member record that differs (up to kMaxStructureSize) and a JPEG stored for a bitmap (up to what a JPEG of the
// member's size takes) are read whole to be checked. For a cast library the source's key table is taken as the writer's
// run sees it: the entries whose child and owner are both in the library's view.
Status Verify(Container& container, const hostkit::Movie& source, const VerifyOptions& options, VerifyReport* report);

}  // namespace container
