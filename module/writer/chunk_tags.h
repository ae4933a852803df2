// The chunk categories and the tag tables that classify a source's chunks.
#pragma once

#include "module/host/tav_types.h"

namespace zorb {

using tav::MakeTag;
using tav::Tag;

enum ChunkCategory : int32_t {
  kCategoryHeader = 0,     // stored inside the initial load segment
  kCategoryMemoryMap = 1,  // "mmap": listed, never copied
  kCategoryOrdered = 2,    // owned by a member of the load order
  kCategoryMedia = 3,
  kCategoryFXmp = 4,
  kCategoryOther = 5,
  kCategorySkipped = 6,  // neither written nor listed
};

// Each table ends with a zero word; a tag's position is its place in it.
inline constexpr Tag kHeaderChunkTags[] = {MakeTag("KEY*"), MakeTag("PKCF"),
                                           MakeTag("QNCF"), MakeTag("PLXl"),
                                           MakeTag("Sord"), MakeTag("CAS*"),
                                           MakeTag("CASt"), MakeTag("Lctx"),
                                           MakeTag("LctX"), MakeTag("Lnam"),
                                           MakeTag("QNSC"), MakeTag("Lscr"),
                                           MakeTag("Fmap"), MakeTag("QNLB"),
                                           MakeTag("QNTL"), MakeTag("QNFM"),
                                           MakeTag("QNFI"), MakeTag("MCsL"),
                                           MakeTag("Cinf"), MakeTag("ccl "),
                                           MakeTag("Chan"), 0};
inline constexpr Tag kMemoryMapTags[] = {MakeTag("mmap"), 0};
inline constexpr Tag kSkippedChunkTags[] = {
    MakeTag("imap"), MakeTag("junk"), MakeTag("free"), MakeTag("THUM"), MakeTag("Thum"), MakeTag("FCOL"),
    MakeTag("ACOL"), MakeTag("SCRF"), MakeTag("Lval"), MakeTag("QNtc"), MakeTag("sndH"), MakeTag("sndS"),
    MakeTag("QNtk"), MakeTag("OLED"), MakeTag("PUBL"), MakeTag("GRID"), MakeTag("MDFL"), 0};
inline constexpr Tag kMediaChunkTags[] = {MakeTag("BITD"), MakeTag("STXT"),
                                          MakeTag("CLUT"), MakeTag("PICT"),
                                          MakeTag("snd "), MakeTag("SCQN"),
                                          MakeTag("RTE1"), MakeTag("RTE2"),
                                          MakeTag("XMED"), MakeTag("cupt"),
                                          MakeTag("RTE0"), MakeTag("ediM"),
                                          MakeTag("ALFA"), 0};
inline constexpr Tag kFXmpTags[] = {MakeTag("FXmp"), 0};

inline constexpr Tag kTagSord = MakeTag("Sord");
inline constexpr Tag kTagKeyTable = MakeTag("KEY*");
inline constexpr Tag kTagMemberRecord = MakeTag("CASt");
inline constexpr Tag kTagEmbeddedMedia = MakeTag("ediM");
inline constexpr Tag kTagBitmap = MakeTag("BITD");
inline constexpr Tag kTagSound = MakeTag("snd ");
inline constexpr Tag kTagEmptyText = MakeTag("RTE0");
inline constexpr Tag kTagInitialLoadSegment = MakeTag("ILS ");
inline constexpr Tag kTagMap = MakeTag("ABMP");

// 1 with the tag's position stored when `table` holds it; 0 with 0 stored.
inline int32_t FindTag(const Tag* table, Tag tag, int32_t* position) {
  for (int32_t i = 0; table[i] != 0; ++i) {
    if (table[i] == tag) {
      *position = i;
      return 1;
    }
  }
  *position = 0;
  return 0;
}

inline bool InTable(const Tag* table, Tag tag) {
  int32_t position;
  return FindTag(table, tag, &position) != 0;
}

}  // namespace zorb
