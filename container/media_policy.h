// The media policy the writer applies to one member's media chunk, written
// once so that `zorb verify` (judging from the source movie) and `zorb test`
// and `zorb expand` (judging from the container's own records) agree on
// which media a container must hold.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "hostkit/movie/movie.h"

namespace container {

// The chunks of a member the host hands the writer: the first six it owns.
inline constexpr size_t kMemberSlots = 6;

// Whether the media policy decides the writing of chunks of this tag: it
// may drop them.
bool IsMediaTag(tav::Tag tag);

// A member's "mediaFormat" as the host hands it to the writer: absent is 0,
// a key is the host's number for it, an integer is itself.
uint32_t MediaFormatOf(const hostkit::MemberProperties& properties);

struct MediaDecision {
  bool written = true;
  std::string why;
};

// What the policy does with a chunk tagged `tag` of the member `member`
// (named so in `why`), whose media format is `format` and whose first
// kMemberSlots chunks carry `slotTags`.
MediaDecision DecideMedia(uint32_t format, std::span<const tav::Tag> slotTags, tav::Tag tag, const std::string& member);

}  // namespace container
