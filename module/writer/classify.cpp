// Chunk classification: a category for every chunk index, the header chunks
// in the order the initial load segment holds them, and the score order.
#include <algorithm>

#include "module/run/file_compress.h"
#include "module/writer/chunk_tags.h"

namespace zorb {

namespace {

// The largest variable-length integer that precedes a chunk in the segment.
constexpr int32_t kSegmentIndexRoom = 5;

// Stable sorted insert: behind every entry of the same or a lower position.
// Only for a list already full and sorted, which a host gives when it lists
// more header chunks than it counted; the entry pushed off the end goes.
void InsertHeaderChunk(int32_t count, HeaderListEntry* list, int32_t position, int32_t index) {
  int32_t at = 0;
  while (at < count && list[at].position <= position) ++at;
  if (at == count) return;
  if (list[at].position != kEmptyHeaderPosition) {
    for (int32_t i = count - 1; i > at; --i) list[i] = list[i - 1];
  }
  list[at] = HeaderListEntry{position, index};
}

// The header chunks in segment order: by table position, and among equal
// positions by index, which is the order they arrive in. They are appended
// as they come and sorted once, so the cost stays n log n in the chunks.
class HeaderList {
 public:
  HeaderList(HeaderListEntry* list, int32_t count) : list_(list), count_(count) {}
  void Add(int32_t position, int32_t index) {
    if (filled_ < count_) {
      list_[filled_++] = HeaderListEntry{position, index};
      return;
    }
    Sort();
    InsertHeaderChunk(count_, list_, position, index);
  }
  void Sort() {
    if (sorted_) return;
    std::sort(list_, list_ + filled_, [](const HeaderListEntry& a, const HeaderListEntry& b) {
      return a.position != b.position ? a.position < b.position : a.index < b.index;
    });
    sorted_ = true;
  }

 private:
  HeaderListEntry* list_;
  int32_t count_;
  int32_t filled_ = 0;
  bool sorted_ = false;  // from the first overflow on, inserts keep it sorted
};

}  // namespace

Result ZorbFile_ITavPlenkFileCompress::ClassifyChunks(int32_t* sordIndex) {
  RunState& s = State();
  *sordIndex = -1;
  HeaderList headers(s.headerList, s.headerChunkCount);
  int32_t next = 2;
  int32_t i = 0;
  for (;;) {
    const int32_t current = next;
    Tag tag = 0;
    uint32_t size = 0;
    if (const Result r = s.movieAccess->GetChunkInfo(s.movieFileId, current, &tag, &size, &next); r != kOk) return r;
    // Indices 0 and 1 and those the enumeration jumps over are skipped.
    while (i < current) s.categories[i++] = kCategorySkipped;
    int32_t position = 0;
    if (InTable(kMediaChunkTags, tag)) {
      s.categories[i] = kCategoryMedia;
      s.progressTotal += size;
    } else if (InTable(kSkippedChunkTags, tag)) {
      s.categories[i] = kCategorySkipped;
    } else if (InTable(kFXmpTags, tag)) {
      s.categories[i] = kCategoryFXmp;
      s.progressTotal += size;
    } else if (FindTag(kHeaderChunkTags, tag, &position) != 0) {
      if (tag == kTagSord) *sordIndex = i;
      s.categories[i] = kCategoryHeader;
      s.headerBytes += static_cast<int64_t>(size) + kSegmentIndexRoom;
      headers.Add(position, i);
    } else if (InTable(kMemoryMapTags, tag)) {
      s.categories[i] = kCategoryMemoryMap;
    } else {
      s.categories[i] = kCategoryOther;
      s.progressTotal += size;
    }
    ++i;
    if (next == -1) {
      headers.Sort();
      return kOk;
    }
  }
}

}  // namespace zorb
