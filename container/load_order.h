// Whether a container's data area streams in playback order, judged from
// the container alone.
//
// The writer lays the data area out as: the initial load segment (map entry
// 2), then the chunks that no member of the load order owns, ascending by
// index, then the chunks of the load order. The load order is the one the
// structures in the segment imply: the members in the score's order
// ("Sord"; for a cast library without one, its member numbers ascending),
// each member found through the cast list ("MCsL") and its library's slots
// ("CAS*"), with the chunks its key table ("KEY*") entries give it; a chunk
// two members own goes with the first of them. The order among one
// member's chunks is free: a player needs them all before the member plays,
// and the key table is the host's to write afresh. Chunks that are not in
// the data area (in the segment, not written, not listed) have no place in
// it.
//
// A container out of this order is intact, every chunk can still be found
// through the map, but a player reading it front to back waits longer than
// it needs to.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "container/container.h"

namespace container {

struct DataAreaOrder {
  // Empty when the data area follows the load order; else one line naming
  // the first chunk out of place and the one that belongs there.
  std::string problem;
  size_t chunks = 0;  // in the data area, the segment included
  bool ok() const { return problem.empty(); }
};

// kErrBadData naming the chunk when a structure the order needs cannot be
// read or decoded (each is read whole up to kMaxStructureSize, all of them
// up to kStructureLimit), or when the map lists no key table or cast list;
// *out is left empty then.
Status CheckDataAreaOrder(Container& c, DataAreaOrder* out);

// A chunk of the key table and the member of the load order whose first
// kMemberSlots entries list it first: the member whose media policy
// decides it.
struct DecidingMember {
  int32_t child = 0;
  tav::Tag tag = 0;    // the key table's, with the writer's retags
  int32_t record = 0;  // the member's "CASt"
  tav::MemberRef ref{0, 0};
  // Its member's slot tags, in DecidingMembers::slotTags.
  uint32_t firstSlotTag = 0;
  uint32_t slotTagCount = 0;
};

// A list in one array, with the slot tags of every member in a second,
// each member's once: a movie may have hundreds of thousands of chunks.
struct DecidingMembers {
  std::vector<DecidingMember> list;
  std::vector<tav::Tag> slotTags;
  // Of its first kMemberSlots entries.
  std::span<const tav::Tag> SlotTagsOf(const DecidingMember& d) const {
    return std::span<const tav::Tag>(slotTags).subspan(d.firstSlotTag, d.slotTagCount);
  }
};

// Every chunk the key table lists (whether or not the map does) that a
// member of the load order decides, ascending by index. Fails as
// CheckDataAreaOrder does.
Status FindDecidingMembers(Container& c, DecidingMembers* out);

}  // namespace container
