// The page `zorb report` writes: one self-contained HTML file (no network,
// no external script, style or font) with a chart of when each score
// position's member has arrived, the largest chunks and what compressing
// did to them, and, given the movie, the bytes saved by kind of chunk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorb::cli {

// The chart has at most this many points a curve: a longer score is cut
// into runs of positions, each drawn as the latest arrival of its run.
inline constexpr uint32_t kMaxChartPoints = 2000;

struct ChartPoint {
  uint32_t position = 0;  // the last position of its run
  double seconds = 0;     // the latest arrival of the run
  std::string label;      // the member, for the point's tooltip
};

struct ChunkRow {
  int32_t index = 0;
  std::string tag;        // as in the movie
  std::string storedTag;  // as stored, when it differs
  std::string member;     // its owner, "" for none or when not known
  uint64_t sourceBytes = 0;
  uint64_t storedBytes = 0;  // 0 when not written
  bool shared = false;       // storedBytes is its share of the initial load segment's compressed bytes
  std::string how;           // where it went or by which compressor
  std::string what;          // what became of it: JPEG, kept and why, dropped
};

struct KindRow {
  std::string tag;
  uint64_t chunks = 0;
  uint64_t sourceBytes = 0;
  uint64_t storedBytes = 0;
};

struct ReportPage {
  std::string title;      // the container's name
  std::string movieName;  // "" without a movie
  std::string rate;       // "1 Mbit/s"
  double latencyMs = 0;
  uint64_t containerBytes = 0;
  uint64_t movieBytes = 0;
  bool movieGiven = false;
  // When a player can start, when the last member has arrived, and the
  // same for the index-order layout and the movie file.
  double start = 0, last = 0, indexStart = 0, indexLast = 0, movieWhole = 0;
  uint64_t headerBytes = 0, startBytes = 0, lastBytes = 0, indexLastBytes = 0;
  std::string lastMember;  // "position 7, 2:2 "credits""
  uint32_t positions = 0;
  uint32_t run = 1;  // positions a chart point stands for
  std::vector<ChartPoint> loadOrder, indexOrder;
  std::vector<ChunkRow> largest;
  std::vector<KindRow> kinds;  // only with the movie
};

// The page's HTML. Every text from the files is escaped.
std::string RenderReport(const ReportPage& page);

}  // namespace zorb::cli
