// When a player reading a container from its first byte can start, and when
// each member of the score has arrived: the download as one sequential
// transfer of the container's bytes, front to back.
//
// A player can start once it has the header (the four sections, the map
// among them) and the initial load segment. A member can play once every
// chunk it owns has arrived: a chunk in the segment with the segment, a
// chunk of the data area when its last stored byte has. The members come in
// the score's order ("Sord" in the segment), or for a cast library without
// one, in the order of its member numbers, as the writer ordered them.
//
// For comparison the model lays the same compressed chunks out in index
// order, as a container without a load order would hold them, behind the
// same header: there a player can start once every chunk of the segment has
// arrived, each compressed on its own. Their compressed sizes are the
// segment's, shared out by their expanded sizes.
//
// Everything is taken from the container: its header, its map and the
// structures in its segment (the cast list, the cast slots, the key table,
// the score order and the start of each member record). A structure is read
// whole only up to kMaxStructureSize, and all of them together up to
// kStructureLimit, so a crafted container costs no more than that.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "container/container.h"

namespace container {

// The structures read whole may take this much in all.
inline constexpr uint64_t kStructureLimit = 64u << 20;

// One score position and the member there.
struct MemberArrival {
  uint32_t position = 0;  // 1, 2, ...
  tav::MemberRef member{0, 0};
  int32_t record = -1;  // the chunk index of its "CASt"; -1 when the container does not hold it
  uint32_t type = 0;    // the record's member type (1 bitmap, 2 sound, 3 text, 4 script, 5 other), 0 unknown
  std::string name;     // its "name" property, cut to kMaxNameLength bytes; may be empty
  uint32_t chunks = 0;  // the chunks it owns that the container holds
  // The container's bytes, from its first, that must have arrived before
  // the member can play: at least the start's.
  uint64_t bytes = 0;
  // The same in the index-order layout.
  uint64_t indexOrderBytes = 0;
};

inline constexpr size_t kMaxNameLength = 80;

class StreamModel {
 public:
  // Reads what the model needs from `c`; on failure `out` is left as it was
  // and the status names the chunk and what is wrong with it.
  static Status Make(Container& c, StreamModel* out);

  uint64_t headerBytes() const { return headerBytes_; }    // the header and its sections: the data start
  uint64_t segmentBytes() const { return segmentBytes_; }  // the initial load segment, compressed
  uint64_t startBytes() const { return headerBytes_ + segmentBytes_; }
  uint64_t containerBytes() const { return containerBytes_; }
  // The bytes before a player of the index-order layout can start.
  uint64_t indexOrderStartBytes() const { return indexOrderStartBytes_; }
  // The movie file's size as `zorb expand` rebuilds it from the container:
  // the chunks it holds, each with its chunk header, behind the file's
  // header and maps.
  uint64_t rebuiltMovieBytes() const { return rebuiltMovieBytes_; }
  // True when the order comes from the score ("Sord"), false for the member
  // numbers of a cast library.
  bool scoreOrdered() const { return scoreOrdered_; }

  uint32_t positions() const { return positions_; }
  // The position whose member arrives last (the first such), 0 without
  // positions or when no member of them is held.
  const MemberArrival& latest() const { return latest_; }
  const MemberArrival& indexOrderLatest() const { return indexOrderLatest_; }
  // Every score position in order, made as it is asked for.
  void ForEachPosition(const std::function<void(const MemberArrival&)>& visit) const;

 private:
  struct Held {
    int32_t record = -1;
    uint32_t type = 0;
    std::string name;
    uint32_t chunks = 0;
    uint64_t bytes = 0;
    uint64_t indexOrderBytes = 0;
  };
  MemberArrival ArrivalAt(uint32_t position, tav::MemberRef ref) const;
  static uint64_t Key(tav::MemberRef ref) {
    return static_cast<uint64_t>(static_cast<uint32_t>(ref.castLibNumber)) << 32 |
           static_cast<uint32_t>(ref.memberNumber);
  }

  uint64_t headerBytes_ = 0;
  uint64_t segmentBytes_ = 0;
  uint64_t containerBytes_ = 0;
  uint64_t indexOrderStartBytes_ = 0;
  uint64_t rebuiltMovieBytes_ = 0;
  bool scoreOrdered_ = false;
  uint32_t positions_ = 0;
  // The score order's entries (4 bytes each, from byte 20), or the cast
  // library's member numbers.
  std::vector<uint8_t> scoreOrder_;
  int32_t castLibNumber_ = 0;
  std::vector<int32_t> libraryMembers_;
  std::vector<Held> held_;
  std::vector<std::pair<uint64_t, uint32_t>> byMember_;  // (Key, its place in held_), ascending
  MemberArrival latest_;
  MemberArrival indexOrderLatest_;
};

// What a chunk of `expandedBytes` in the initial load segment counts of the
// segment's compressed bytes: its share by expanded size.
uint64_t SegmentShare(const Container& c, uint64_t expandedBytes);

// The seconds a transfer of `bytes` takes at `bitsPerSecond` after
// `latencySeconds`.
inline double TransferSeconds(uint64_t bytes, double bitsPerSecond, double latencySeconds) {
  return latencySeconds + static_cast<double>(bytes) * 8.0 / bitsPerSecond;
}

}  // namespace container
