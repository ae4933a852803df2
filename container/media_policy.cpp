#include "container/media_policy.h"

#include <algorithm>

#include "hostkit/movie/format_numbers.h"
#include "hostkit/tag_text.h"

namespace container {

namespace {

using tav::MakeTag;
using tav::Tag;

constexpr Tag kTagBitmap = MakeTag("BITD");
constexpr Tag kTagSound = MakeTag("snd ");
constexpr Tag kTagMedia = MakeTag("ediM");

// The reader's own list, apart from the host kit's and the module's on
// purpose: verify and test check what those write.
constexpr Tag kMediaTags[] = {MakeTag("BITD"), MakeTag("STXT"), MakeTag("CLUT"), MakeTag("PICT"), MakeTag("snd "),
                              MakeTag("SCQN"), MakeTag("RTE1"), MakeTag("RTE2"), MakeTag("XMED"), MakeTag("cupt"),
                              MakeTag("RTE0"), MakeTag("ediM"), MakeTag("ALFA")};

// The media formats the policy tells apart, in the order it tries them.
constexpr const char* kFormatKeys[] = {"kTavCfFormat_JPEG", "kTavCfFormat_KPA", "kTavCfFormat_MPEG3",
                                       "kTavCfFormat_MPEG4", "kTavCfFormat_AAC"};

// The key whose format (the host's 16-bit number for it) is `format`, or
// null.
const char* FormatKeyOf(uint32_t format) {
  for (const char* key : kFormatKeys) {
    const uint32_t id = hostkit::FormatNumber(key) & 0xFFFF;
    if (id != 0 && format == id) return key;
  }
  return nullptr;
}

}  // namespace

bool IsMediaTag(Tag tag) {
  return std::find(std::begin(kMediaTags), std::end(kMediaTags), tag) != std::end(kMediaTags);
}

uint32_t MediaFormatOf(const hostkit::MemberProperties& properties) {
  const std::optional<hostkit::PropertyView> p = hostkit::LookUpProperty(properties, "mediaFormat");
  if (!p) return 0;
  if (p->kind == hostkit::PropertyKind::kInteger) return static_cast<uint32_t>(p->integer);
  return hostkit::FormatNumber(p->text);
}

MediaDecision DecideMedia(uint32_t format, std::span<const Tag> slotTags, Tag tag, const std::string& member) {
  if (tag != kTagBitmap && tag != kTagSound && tag != kTagMedia) {
    return {true, "it writes every " + hostkit::TagText(tag)};
  }
  const bool embedded = tag == kTagMedia;
  if (format == 0) return {!embedded, member + " has no media format"};
  const char* key = FormatKeyOf(format);
  if (key == nullptr) return {!embedded, member + "'s media format " + std::to_string(format) + " is none it knows"};
  const std::string is = member + " is " + key;
  if (key != kFormatKeys[0] || embedded) return {embedded, is};
  // A JPEG member's bitmap or sound gives way to an "ediM" it also holds.
  const std::span<const Tag> slots = slotTags.first(std::min(slotTags.size(), kMemberSlots));
  const bool holdsMedia = std::find(slots.begin(), slots.end(), kTagMedia) != slots.end();
  return {!holdsMedia, is + (holdsMedia ? " and holds an \"ediM\"" : " and holds no \"ediM\"")};
}

}  // namespace container
