// Compares a container with the movie it was made from, chunk by chunk.
//
// Each index of the source (and each index the container lists that the
// source lacks) gets a verdict:
//   equal        the container gives back the source's bytes under its tag;
//   transformed  the bytes differ in a way the writer means them to, with
//                the reason (a key table or member record written afresh,
//                media the policy of its member leaves out, media no member
//                of the load order owns, a chunk written without content, a
//                bitmap stored as a JPEG that decodes near enough to it);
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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "container/container.h"
#include "hostkit/movie/movie.h"

namespace container {

enum class ChunkStatus : uint8_t { kEqual, kTransformed, kWrong, kOmitted, kNotCompared };
const char* StatusName(ChunkStatus status);

enum class Reason : uint8_t {
  kNone,
  kKeyTableRewritten,
  kMemberRecordRewritten,
  kMediaDropped,
  kWrittenEmpty,
  // A "BITD" stored as "ediM": a JPEG of the bitmap's size whose pixels
  // come near enough to the bitmap's for the quality its member asks for.
  kBitmapAsJpeg,
  // A "snd " whose bytes the host supplies differently (the host kit gives
  // the sound as stored, so it compares equal).
  kSoundFromHost,
  // Listed and not written: no member of the load order owns it.
  kOutsideLoadOrder,
};
const char* ReasonText(Reason reason);

// A verdict's note: most verdicts have none, and a movie may have millions
// of verdicts, so no note costs a pointer and a note its text alone.
class VerdictDetail {
 public:
  VerdictDetail() = default;
  VerdictDetail(std::string text) { *this = std::move(text); }           // NOLINT: reads as the text it holds
  VerdictDetail(const char* text) : VerdictDetail(std::string(text)) {}  // NOLINT: as above
  VerdictDetail(const VerdictDetail& other) { *this = other.str(); }
  VerdictDetail(VerdictDetail&&) noexcept = default;
  VerdictDetail& operator=(const VerdictDetail& other) {
    if (this != &other) *this = other.str();
    return *this;
  }
  VerdictDetail& operator=(VerdictDetail&&) noexcept = default;
  VerdictDetail& operator=(std::string text) {
    held_ = text.empty() ? nullptr : std::make_unique<std::string>(std::move(text));
    return *this;
  }

  const std::string& str() const { return held_ != nullptr ? *held_ : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT: reads as the text it holds
  bool empty() const { return held_ == nullptr; }
  size_t find(std::string_view text) const { return str().find(text); }
  bool operator==(std::string_view text) const { return str() == text; }

 private:
  static const std::string& Empty() {
    static const std::string none;
    return none;
  }
  std::unique_ptr<std::string> held_;
};

struct ChunkVerdict {
  int32_t index = 0;
  tav::Tag tag = 0;        // the source's, or the container's for an index the source lacks
  tav::Tag storedTag = 0;  // the map entry's tag; 0 when not listed
  ChunkStatus status = ChunkStatus::kWrong;
  Reason reason = Reason::kNone;
  VerdictDetail detail;  // what differs, for a wrong chunk; else empty or a note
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
  // Empty, or the first chunk of the data area out of the load order that
  // the container's initial load segment implies (load_order.h).
  std::string orderProblem;

  bool ok() const { return summary.wrong == 0 && headerProblems.empty() && orderProblem.empty(); }
  const ChunkVerdict* Find(int32_t index) const;
  // Describe() of every wrong chunk, then the header problems, then the
  // order's.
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
// compared a step of each side at a time; with worker threads the chunks
// of up to kWholeChunkLimit are expanded whole ahead of their turn, within
// what kReaderMemory leaves of the memory (ReadAheadRoom), and compared with the source's bytes where they are
// expanded (the source read with ReadShared; where it cannot be, here). No larger chunk is held whole: only a key table
// or member record that differs (up to kMaxStructureSize) is read whole to be checked, and a JPEG stored for a bitmap
// is decoded a row at a time beside the bitmap's rows. For a cast library the source's key table is taken as the
// writer's run sees it: the entries whose child and owner are both in the library's view. A media chunk the
// container lacks is judged by the media policy of the member that decides it: the first in the run's load order
// (the score's, or the library's member numbers) whose slots list it.
Status Verify(Container& container, const hostkit::Movie& source, const VerifyOptions& options, VerifyReport* report);

}  // namespace container
