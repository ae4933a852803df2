#include "hostkit/movie/movie_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>

#include "hostkit/files/file_descriptor.h"
#include "hostkit/files/file_source.h"
#include "hostkit/memory/guard.h"
#include "hostkit/tag_text.h"
#include "hostkit/threads/thread_start.h"

namespace hostkit {

namespace {

// Chunk data goes to disk in steps of this size, whatever the chunk's size.
constexpr size_t kFileStep = 1 << 20;
constexpr size_t kMemoryStep = 64 * 1024;

tav::Tag BigTag(const uint8_t* b) { return Get32(b, ByteOrder::kBig); }

constexpr ByteOrder kNativeOrder = std::endian::native == std::endian::big ? ByteOrder::kBig : ByteOrder::kLittle;

// Get32 for the loops over a million headers, where a call per field shows.
inline uint32_t Load32(const uint8_t* b, ByteOrder order) {
  uint32_t v;
  std::memcpy(&v, b, sizeof v);
  return order == kNativeOrder ? v : __builtin_bswap32(v);
}

// Checks the header, "imap" and "mmap" of a file image, every map entry
// against the bytes at its offset and the entries against each other, then
// hands the chunks to the parser.
// Everything is read through the image's source; only the map itself is
// held in memory, so the counts a damaged file claims never size an
// allocation beyond what the file holds.
class ImageReader {
 public:
  ImageReader(const std::string& name, std::shared_ptr<ByteSource> file, std::string* error)
      : name_(name), file_(std::move(file)), error_(error), size_(file_->size()) {}

  tav::Result Run(std::shared_ptr<const Movie>* out) {
    if (const tav::Result r = CheckHeader(); r != tav::kOk) return r;
    if (const tav::Result r = CheckIndexMap(); r != tav::kOk) return r;
    if (const tav::Result r = ReadMemoryMap(); r != tav::kOk) return r;
    if (const tav::Result r = CheckFixedEntries(); r != tav::kOk) return r;
    if (const tav::Result r = MakeChunks(); r != tav::kOk) return r;
    if (const tav::Result r = CheckOverlaps(); r != tav::kOk) return r;
    std::string problem;
    // The member records read with the headers are not read again.
    const Movie::KnownBytes known = [this](int32_t index, std::vector<uint8_t>* bytes) {
      if (static_cast<size_t>(index) >= recordAt_.size() || recordAt_[index] == kNotKept) return false;
      const uint8_t* at = records_.get() + recordAt_[index];
      bytes->assign(at, at + entries_[index].size);
      return true;
    };
    const tav::Result r = Movie::FromChunks(order_, std::move(chunks_), out, &problem, known);
    if (r != tav::kOk && error_ != nullptr) *error_ = name_ + ": " + problem;
    return r;
  }

 private:
  tav::Result Fail(int32_t index, tav::Tag tag, const std::string& what, tav::Result result = tav::kErrBadData) {
    if (error_ != nullptr) *error_ = name_ + ": chunk " + std::to_string(index) + " " + TagText(tag) + ": " + what;
    return result;
  }

  // `n` bytes at `offset`, which the caller has checked lie in the file.
  tav::Result ReadAt(int32_t index, tav::Tag tag, uint32_t offset, void* dest, uint32_t n) {
    const tav::Result r = file_->Read(offset, dest, n);
    if (r == tav::kOk) return r;
    return Fail(index, tag, "cannot be read at offset " + std::to_string(offset) + " (" + tav::ResultName(r) + ")", r);
  }

  bool Fits(uint64_t offset, uint64_t n) const { return offset + n <= size_; }

  tav::Result CheckHeader() {
    if (size_ > kMaxFileSize) {
      return Fail(kIndexFileHeader, kTagFileHeader,
                  "the file is " + std::to_string(size_) + " bytes; a movie file holds at most 4 GiB - 1 bytes (" +
                      std::to_string(kMaxFileSize) + ")");
    }
    if (size_ < kFileHeaderSize) {
      return Fail(kIndexFileHeader, kTagFileHeader,
                  "the file is " + std::to_string(size_) + " bytes, too short for the 12-byte header");
    }
    uint8_t head[kFileHeaderSize];
    if (const tav::Result r = ReadAt(kIndexFileHeader, kTagFileHeader, 0, head, sizeof head); r != tav::kOk) return r;
    const tav::Tag magic = BigTag(head);
    if (magic == kTagFileHeader) {
      order_ = ByteOrder::kBig;
    } else if (magic == tav::MakeTag("XFIR")) {
      order_ = ByteOrder::kLittle;
    } else {
      return Fail(kIndexFileHeader, kTagFileHeader,
                  "the file starts with " + TagText(magic) + ", not \"RIFX\" or \"XFIR\"");
    }
    length_ = Get32(head + 4, order_);
    if (length_ != size_ - 8) {
      return Fail(kIndexFileHeader, kTagFileHeader,
                  "the length field says " + std::to_string(length_) + " bytes follow it, the file has " +
                      std::to_string(size_ - 8));
    }
    if (const tav::Tag form = Get32(head + 8, order_); form != kTagFormType) {
      return Fail(kIndexFileHeader, kTagFileHeader, "the form type is " + TagText(form) + ", not \"PKMV\"");
    }
    return tav::kOk;
  }

  tav::Result CheckIndexMap() {
    const auto fail = [this](const std::string& what) { return Fail(kIndexIndexMap, kTagIndexMap, what); };
    if (!Fits(kFileHeaderSize, kChunkHeaderSize + kIndexMapSize)) {
      return fail("the file ends before the " + std::to_string(kIndexMapSize) + "-byte \"imap\" at offset 12");
    }
    uint8_t bytes[kChunkHeaderSize + kIndexMapSize];
    if (const tav::Result r = ReadAt(kIndexIndexMap, kTagIndexMap, kFileHeaderSize, bytes, sizeof bytes);
        r != tav::kOk) {
      return r;
    }
    if (const tav::Tag tag = Get32(bytes, order_); tag != kTagIndexMap) {
      return fail("offset 12 holds " + TagText(tag) + ", not \"imap\"");
    }
    if (const uint32_t size = Get32(bytes + 4, order_); size != kIndexMapSize) {
      return fail("its size is " + std::to_string(size) + ", not " + std::to_string(kIndexMapSize));
    }
    if (const uint32_t version = Get32(bytes + 8, order_); version != kIndexMapVersion) {
      return fail("version " + std::to_string(version) + ", not " + std::to_string(kIndexMapVersion));
    }
    mapOffset_ = Get32(bytes + 12, order_);
    return tav::kOk;
  }

  tav::Result ReadMemoryMap() {
    const auto fail = [this](const std::string& what) { return Fail(kIndexMemoryMap, kTagMemoryMap, what); };
    const std::string where = "the \"imap\" puts \"mmap\" at offset " + std::to_string(mapOffset_);
    if (!Fits(mapOffset_, kChunkHeaderSize + 8)) return fail(where + ", past the end of the file");
    uint8_t head[kChunkHeaderSize + 8];
    if (const tav::Result r = ReadAt(kIndexMemoryMap, kTagMemoryMap, mapOffset_, head, sizeof head); r != tav::kOk) {
      return r;
    }
    if (const tav::Tag tag = Get32(head, order_); tag != kTagMemoryMap) {
      return fail(where + ", which holds " + TagText(tag));
    }
    const uint32_t mapSize = Get32(head + 4, order_);
    if (!Fits(mapOffset_ + uint64_t{kChunkHeaderSize}, mapSize)) {
      return fail("its " + std::to_string(mapSize) + " bytes at offset " + std::to_string(mapOffset_) +
                  " run past the end of the file");
    }
    if (const uint32_t entrySize = Get32(head + 8, order_); entrySize != kMemoryMapEntrySize) {
      return fail("entry size " + std::to_string(entrySize) + ", not " + std::to_string(kMemoryMapEntrySize));
    }
    const uint32_t count = Get32(head + 12, order_);
    if (8 + uint64_t{count} * kMemoryMapEntrySize > mapSize) {
      return fail(std::to_string(count) + " entries run past the end of the chunk");
    }
    if (count < 3) return fail(std::to_string(count) + " entries; the header, \"imap\" and \"mmap\" need 3");
    // The entries are read straight into their array and put in the
    // machine's order there. Their bytes lie in the file (checked above), so
    // the array holds no more than the file does.
    count_ = count;
    entries_ = std::make_unique_for_overwrite<Entry[]>(count);
    PrepareLargeArray(entries_.get(), size_t{count} * sizeof(Entry));
    // What follows the entries is read too (in steps): the whole chunk must
    // be readable.
    const uint64_t entriesAt = uint64_t{mapOffset_} + kChunkHeaderSize + 8;
    const uint64_t entriesEnd = entriesAt + uint64_t{count} * kMemoryMapEntrySize;
    const uint64_t mapEnd = uint64_t{mapOffset_} + kChunkHeaderSize + mapSize;
    tav::Result r = file_->Read(entriesAt, entries_.get(), size_t{count} * kMemoryMapEntrySize);
    if (r == tav::kOk && entriesEnd < mapEnd) {
      std::vector<uint8_t> rest(static_cast<size_t>(std::min<uint64_t>(mapEnd - entriesEnd, kMemoryStep)));
      for (uint64_t at = entriesEnd; at < mapEnd && r == tav::kOk; at += rest.size()) {
        r = file_->Read(at, rest.data(), static_cast<size_t>(std::min<uint64_t>(mapEnd - at, rest.size())));
      }
    }
    if (r != tav::kOk) {
      return Fail(kIndexMemoryMap, kTagMemoryMap,
                  "cannot be read at offset " + std::to_string(mapOffset_ + uint64_t{kChunkHeaderSize}) + " (" +
                      tav::ResultName(r) + ")",
                  r);
    }
    mapSize_ = mapSize;
    if (order_ != kNativeOrder) {
      auto* words = reinterpret_cast<uint32_t*>(entries_.get());
      for (size_t i = 0; i < size_t{count} * 4; ++i) words[i] = __builtin_bswap32(words[i]);
    }
    return tav::kOk;
  }

  // A map entry as the map holds it (tag, size, offset, flags), in the
  // machine's byte order; trivial, so that the array of a million of them is
  // written once, by the read.
  struct Entry {
    tav::Tag tag;
    uint32_t size;
    uint32_t offset;
    uint32_t flags;
  };
  static_assert(sizeof(Entry) == kMemoryMapEntrySize && std::is_trivial_v<Entry>);

  // Entries 0, 1 and 2 describe the header, "imap" and "mmap" themselves.
  tav::Result CheckFixedEntries() {
    const Entry expected[] = {
        {kTagFileHeader, length_, 0, 0},
        {kTagIndexMap, kIndexMapSize, kFileHeaderSize, 0},
        {kTagMemoryMap, mapSize_, mapOffset_, 0},
    };
    for (int32_t i = 0; i < 3; ++i) {
      const Entry& e = entries_[i];
      const Entry& want = expected[i];
      if (e.tag != want.tag || e.size != want.size || e.offset != want.offset || e.flags != want.flags) {
        return Fail(i, e.tag,
                    "the map entry says " + Describe(e) + ", but the " + TagText(want.tag) + " of this file is " +
                        Describe(want));
      }
    }
    return tav::kOk;
  }

  static std::string Describe(const Entry& e) {
    std::string text =
        TagText(e.tag) + " of " + std::to_string(e.size) + " bytes at offset " + std::to_string(e.offset);
    if (e.flags != 0) text += " with flags " + std::to_string(e.flags);
    return text;
  }

  static bool InUse(const Entry& e) { return (e.flags & kMemoryMapFlagUnused) == 0; }

  // Calls visit(i) for the entries in use from 1 on, in offset order (ties
  // in index order).
  template <class Visit>
  void InOffsetOrder(Visit visit) const {
    if (sorted_) {
      for (uint32_t i = 1; i < count_; ++i) {
        if (InUse(entries_[i])) visit(i);
      }
    } else {
      for (const uint32_t i : byOffset_) visit(i);
    }
  }

  // Every chunk's source is a range of the file (FileChunks: one array for
  // them all), the map's own chunk too.
  tav::Result MakeChunks() {
    const size_t count = count_;
    // The checks go in index order and stop at the first entry that runs
    // past the file; the headers before it are read first. A file written
    // in index order has its chunks in offset order, which spares sorting
    // them.
    size_t checked = count;
    uint64_t recordBytes = 0;  // of the records ReadHeads keeps
    uint32_t last = 0;
    // The headers of a large file are read in parts, on a thread each: part
    // t starts at the first entry at or past t / parts of the file (in a
    // file in offset order), with the records of the parts before it.
    const size_t parts = Parts();
    size_t next = 1;
    partFrom_[0] = 3;
    partRecords_[0] = 0;
    for (uint32_t i = 1; i < count; ++i) {
      const Entry& e = entries_[i];
      if (!InUse(e)) continue;
      if (e.offset < last) sorted_ = false;
      last = e.offset;
      if (i < 3) continue;
      for (; next < parts && e.offset >= size_ * next / parts; ++next) {
        partFrom_[next] = i;
        partRecords_[next] = recordBytes;
      }
      if (checked == count && !Fits(e.offset, uint64_t{kChunkHeaderSize} + e.size)) checked = i;
      if (Kept(e)) recordBytes += e.size;
    }
    for (; next <= parts; ++next) {
      partFrom_[next] = static_cast<uint32_t>(count);
      partRecords_[next] = recordBytes;
    }
    parts_ = sorted_ ? parts : 1;
    if (!sorted_) {
      byOffset_.reserve(count);
      for (uint32_t i = 1; i < count; ++i) {
        if (InUse(entries_[i])) byOffset_.push_back(i);
      }
      std::sort(byOffset_.begin(), byOffset_.end(), [this](uint32_t a, uint32_t b) {
        return entries_[a].offset != entries_[b].offset ? entries_[a].offset < entries_[b].offset : a < b;
      });
    }
    FindOverlap();
    // Records are kept only for a file whose chunks all lie in it, apart
    // (else it is refused before they are parsed): so they hold no more
    // bytes than the file.
    ReadHeads(checked, checked == count && overlapAt_ == 0, recordBytes);
    if (badAt_ != 0) {
      const Entry& e = entries_[badAt_];
      const auto index = static_cast<int32_t>(badAt_);
      if (bad_.read != tav::kOk) {
        return Fail(index, e.tag,
                    "cannot be read at offset " + std::to_string(e.offset) + " (" + tav::ResultName(bad_.read) + ")",
                    bad_.read);
      }
      return Fail(index, e.tag,
                  "offset " + std::to_string(e.offset) + " holds " + TagText(bad_.tag) + " of " +
                      std::to_string(bad_.size) + " bytes, not the map's " + TagText(e.tag) + " of " +
                      std::to_string(e.size));
    }
    if (checked < count) {
      const Entry& e = entries_[checked];
      return Fail(static_cast<int32_t>(checked), e.tag,
                  "its " + std::to_string(e.size) + " bytes at offset " + std::to_string(e.offset) +
                      " run past the end of the file (" + std::to_string(size_) + " bytes)");
    }
    if (overlapAt_ != 0) return tav::kOk;  // CheckOverlaps says why
    // The map's entries lie in the file (ReadMemoryMap), so their number is
    // proven by the bytes already read; offsets fit 32 bits (CheckHeader).
    const std::shared_ptr<FileChunks> slices = FileChunks::New(file_, count);
    FileChunks::Batch batch(slices, count);
    const auto in = [&](tav::Tag tag, uint64_t start, uint32_t size) {
      return batch.Add(tag, static_cast<uint32_t>(start), size);
    };
    chunks_.reserve(count);
    PrepareLargeArray(chunks_.data(), count * sizeof(Chunk));
    chunks_.push_back(in(kTagFileHeader, 8, length_));
    chunks_.push_back(in(kTagIndexMap, kFileHeaderSize + kChunkHeaderSize, kIndexMapSize));
    chunks_.push_back(in(kTagMemoryMap, mapOffset_ + uint64_t{kChunkHeaderSize}, mapSize_));
    for (size_t i = 3; i < count; ++i) {
      const Entry& e = entries_[i];
      if (!InUse(e)) {
        chunks_.push_back(Chunk::Unused());
        continue;
      }
      // A slice's size is a map entry's, within kMaxChunkSize.
      chunks_.push_back(in(e.tag, e.offset + uint64_t{kChunkHeaderSize}, e.size));
    }
    return tav::kOk;
  }

  // A chunk's header as read from the file, or why it could not be.
  struct Head {
    tav::Tag tag = 0;
    uint32_t size = 0;
    tav::Result read = tav::kOk;
  };
  // Headers closer together than this are read with one read of the bytes
  // between them (small chunks), at most kHeadStep bytes of them; one
  // further off is read on its own, so that checking a file reads little
  // more than its headers and its small chunks.
  static constexpr uint32_t kHeadGap = 8 * 1024;
  static constexpr uint32_t kHeadStep = 256 * 1024;
  // A member record this small is read with the headers and kept for the
  // parser, which then needs no read of its own for it.
  static constexpr uint32_t kKeptRecord = 1024;
  static constexpr uint32_t kNotKept = UINT32_MAX;
  static bool Kept(const Entry& e) { return e.tag == kTagMemberRecord && e.size <= kKeptRecord; }

  // Files this large have their headers read on several threads, at most
  // kMaxParts; pread from several threads at once is several times as fast
  // as from one, and the calling thread would wait for the reads anyway.
  static constexpr uint64_t kPartBytes = 32u << 20;
  static constexpr size_t kMaxParts = 4;

  size_t Parts() const {
    if (dynamic_cast<FileSource*>(file_.get()) == nullptr) return 1;  // only a file is read from threads
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<size_t>(std::min<uint64_t>({kMaxParts, cores, size_ / kPartBytes + 1}));
  }

  // The headers of one part: the entries in use from `from` to `to` - 1 (in
  // index order, which is offset order), or all of those in byOffset_ before
  // `to`; records go to [recordAt, recordEnd) of records_.
  struct Part {
    uint32_t from = 0;
    uint32_t to = 0;
    uint64_t recordAt = 0;
    uint64_t recordEnd = 0;
    // The first refused entry by index (0: none) and what was read there.
    uint32_t badAt = 0;
    Head bad;
    bool outOfMemory = false;
  };

  // Checks the headers of the entries in use from 3 to `checked` - 1, which
  // lie in the file, reading them in offset order; the first (by index)
  // that cannot be read or differs from its entry goes to badAt_ and bad_.
  // With `keep` the small member records are kept (recordBytes of them).
  void ReadHeads(size_t checked, bool keep, uint64_t recordBytes) {
    if (!keep) recordBytes = 0;
    if (recordBytes > 0) {
      records_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(recordBytes));
      PrepareLargeArray(records_.get(), static_cast<size_t>(recordBytes));
      AssignLarge(recordAt_, count_, kNotKept);
    }
    const auto end = static_cast<uint32_t>(checked);
    std::array<Part, kMaxParts> parts;
    for (size_t t = 0; t < parts_; ++t) {
      parts[t].from = std::min(partFrom_[t], end);
      parts[t].to = std::min(partFrom_[t + 1], end);
      parts[t].recordAt = std::min(partRecords_[t], recordBytes);
      parts[t].recordEnd = std::min(partRecords_[t + 1], recordBytes);
    }
    if (parts_ == 1) parts[0].to = end;
    {
      // Joined before the parts are looked at, also when starting one fails.
      std::vector<std::jthread> threads;
      threads.reserve(parts_);
      for (size_t t = 1; t < parts_; ++t) {
        if (parts[t].from >= parts[t].to) continue;
        try {
          threads.push_back(StartThread<std::jthread>([this, &part = parts[t]] { CheckHeads(part); }));
        } catch (const std::system_error&) {
          CheckHeads(parts[t]);  // no thread to be had: read it here
        }
      }
      CheckHeads(parts[0]);
    }
    for (size_t t = 0; t < parts_; ++t) {
      if (parts[t].outOfMemory) throw std::bad_alloc();
      if (parts[t].badAt != 0 && (badAt_ == 0 || parts[t].badAt < badAt_)) {
        badAt_ = parts[t].badAt;
        bad_ = parts[t].bad;
      }
    }
  }

  // One part's headers (on any thread: it writes only to `part`, to its
  // entries' places in recordAt_ and to its range of records_).
  void CheckHeads(Part& part) noexcept {
    try {
      if (sorted_) {
        CheckHeads(part, [&](const auto& visit) {
          for (uint32_t i = part.from; i < part.to; ++i) {
            if (InUse(entries_[i])) visit(i);
          }
        });
      } else {
        CheckHeads(part, [&](const auto& visit) {
          for (const uint32_t i : byOffset_) {
            if (i >= 3 && i < part.to) visit(i);
          }
        });
      }
    } catch (const std::bad_alloc&) {
      part.outOfMemory = true;
    }
  }

  template <class Each>
  void CheckHeads(Part& part, const Each& each) {
    auto* direct = dynamic_cast<FileSource*>(file_.get());
    uint64_t recordAt = part.recordAt;
    // The bytes an entry needs: its header, and a small record's data.
    const auto reach = [this](uint32_t i) {
      const Entry& e = entries_[i];
      return uint64_t{e.offset} + kChunkHeaderSize + (Kept(e) ? e.size : 0);
    };
    std::vector<uint8_t> step;
    std::vector<uint32_t> pending;  // the entries the step holds
    uint64_t start = 0;
    uint64_t end = 0;
    const auto check = [&] {
      step.resize(static_cast<size_t>(end - start));
      const tav::Result r = direct != nullptr ? direct->ReadDirect(start, step.data(), step.size())
                                              : file_->Read(start, step.data(), step.size());
      for (const uint32_t i : pending) {
        const Entry& e = entries_[i];
        const uint8_t* at = step.data() + (e.offset - start);
        Head head;
        head.read = r;
        if (r == tav::kOk) {
          head.tag = Load32(at, order_);
          head.size = Load32(at + 4, order_);
          if (head.tag == e.tag && head.size == e.size) {
            if (Kept(e) && e.size > 0 && e.size <= part.recordEnd - recordAt) {
              recordAt_[i] = static_cast<uint32_t>(recordAt);
              std::memcpy(records_.get() + recordAt, at + kChunkHeaderSize, e.size);
              recordAt += e.size;
            }
            continue;
          }
        }
        if (part.badAt == 0 || i < part.badAt) {
          part.badAt = i;
          part.bad = head;
        }
      }
      pending.clear();
    };
    each([&](uint32_t i) {
      const uint64_t offset = entries_[i].offset;
      const uint64_t needs = reach(i);
      if (!pending.empty() && (offset > end + kHeadGap || needs - start > kHeadStep)) check();
      if (pending.empty()) {
        start = offset;
        end = needs;
      } else {
        end = std::max(end, needs);
      }
      pending.push_back(i);
    });
    if (!pending.empty()) check();
  }

  // No byte of the file belongs to two chunks, and none of the first 12 to
  // any chunk but the header (entry 0, the whole file): entries naming the
  // same bytes would make every reader copy them once per entry, so a small
  // file could stand for gigabytes. Sorted by offset, a chunk in use
  // overlaps another exactly when it starts before the end of the one
  // before it (those before it do not overlap, so that one ends last).
  // The first such chunk goes to overlapAt_, the one before it to
  // overlapBefore_ (0: the header).
  void FindOverlap() {
    uint32_t before = 0;  // 0: the header
    uint64_t end = kFileHeaderSize;
    InOffsetOrder([&](uint32_t i) {
      if (overlapAt_ != 0) return;
      const Entry& e = entries_[i];
      if (e.offset < end) {
        overlapAt_ = i;
        overlapBefore_ = before;
        return;
      }
      before = i;
      end = uint64_t{e.offset} + kChunkHeaderSize + e.size;
    });
  }

  tav::Result CheckOverlaps() {
    if (overlapAt_ == 0) return tav::kOk;
    const Entry& e = entries_[overlapAt_];
    const std::string what = "its " + std::to_string(e.size) + " bytes at offset " + std::to_string(e.offset);
    const auto index = static_cast<int32_t>(overlapAt_);
    if (overlapBefore_ == 0) return Fail(index, e.tag, what + " overlap the file's 12-byte header");
    const Entry& o = entries_[overlapBefore_];
    return Fail(index, e.tag,
                what + " overlap chunk " + std::to_string(overlapBefore_) + " (" + TagText(o.tag) + ", " +
                    std::to_string(o.size) + " bytes at offset " + std::to_string(o.offset) + ")");
  }

  const std::string& name_;
  std::shared_ptr<ByteSource> file_;
  std::string* error_;
  const uint64_t size_;
  ByteOrder order_ = ByteOrder::kBig;
  uint32_t length_ = 0;
  uint32_t mapOffset_ = 0;
  uint32_t mapSize_ = 0;  // of the data of "mmap"
  std::unique_ptr<Entry[]> entries_;
  size_t count_ = 0;
  // Whether the entries in use lie in offset order by index; if not, their
  // indices in that order.
  bool sorted_ = true;
  std::vector<uint32_t> byOffset_;
  // The parts ReadHeads reads: where each starts, and the bytes of the
  // records before it; the last is the end.
  size_t parts_ = 1;
  std::array<uint32_t, kMaxParts + 1> partFrom_{};
  std::array<uint64_t, kMaxParts + 1> partRecords_{};
  // The first entry (by index) whose header is refused (0: none), and what
  // was read there.
  uint32_t badAt_ = 0;
  Head bad_;
  uint32_t overlapAt_ = 0;
  uint32_t overlapBefore_ = 0;
  std::vector<Chunk> chunks_;
  // The small member records read with the headers, one after another, and
  // by chunk index where each starts (kNotKept for none).
  std::unique_ptr<uint8_t[]> records_;
  std::vector<uint32_t> recordAt_;
};

// Gathers the file's bytes in steps and hands each full step to `flush`;
// chunk data is read from its source straight into the step.
class StepWriter {
 public:
  using Flush = std::function<tav::Result(const uint8_t* bytes, size_t n)>;

  StepWriter(Flush flush, size_t stepSize) : flush_(std::move(flush)) { step_.resize(stepSize); }

  tav::Result Put(const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      if (used_ == step_.size()) {
        if (const tav::Result r = Drain(); r != tav::kOk) return r;
      }
      const size_t n = std::min(bytes.size() - at, step_.size() - used_);
      std::memcpy(step_.data() + used_, bytes.data() + at, n);
      used_ += n;
      at += n;
    }
    return tav::kOk;
  }

  // Copies the whole of `source`; a failing read returns the source's
  // result with *sourceFailed set.
  tav::Result PutSource(ChunkSource& source, bool* sourceFailed) {
    const uint64_t size = source.size();
    for (uint64_t at = 0; at < size;) {
      if (used_ == step_.size()) {
        if (const tav::Result r = Drain(); r != tav::kOk) return r;
      }
      const auto n = static_cast<size_t>(std::min<uint64_t>(size - at, step_.size() - used_));
      if (const tav::Result r = source.Read(at, step_.data() + used_, n); r != tav::kOk) {
        *sourceFailed = true;
        return r;
      }
      used_ += n;
      at += n;
    }
    return tav::kOk;
  }

  tav::Result Drain() {
    if (used_ == 0) return tav::kOk;
    const tav::Result r = flush_(step_.data(), used_);
    used_ = 0;
    return r;
  }

 private:
  Flush flush_;
  std::vector<uint8_t> step_;
  size_t used_ = 0;
};

// Writes the file laid out over the movie's chunks. `where` names the file
// in messages.
tav::Result WriteImage(const Movie& movie, const std::string& where, const StepWriter::Flush& flush, size_t stepSize,
                       std::string* error) {
  const auto fail = [&](tav::Result r, const std::string& what) {
    if (error != nullptr) *error = where + ": " + what;
    return r;
  };
  std::vector<Chunk> chunks = movie.chunks();
  std::string problem;
  if (const tav::Result r = LayOutMovieFile(movie.byteOrder(), &chunks, &problem); r != tav::kOk) {
    return fail(r, problem);
  }
  const ByteOrder order = movie.byteOrder();
  StepWriter out(flush, stepSize);
  std::vector<uint8_t> head;
  Put32(head, order, kTagFileHeader);
  Put32(head, order, chunks[kIndexFileHeader].size());
  Put32(head, order, kTagFormType);
  // The chunks in index order, as LayOutMovieFile placed them.
  for (size_t i = 1; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    if (!c.used) continue;
    Put32(head, order, c.tag);
    Put32(head, order, c.size());
    if (const tav::Result r = out.Put(head); r != tav::kOk) return r;
    head.clear();
    if (c.hasData()) {
      bool sourceFailed = false;
      if (const tav::Result r = out.PutSource(*c.source(), &sourceFailed); r != tav::kOk) {
        if (!sourceFailed) return r;
        return fail(
            r, "chunk " + std::to_string(i) + " " + TagText(c.tag) + ": cannot be read (" + tav::ResultName(r) + ")");
      }
    }
    if ((c.size() & 1) != 0) head.push_back(0);
  }
  if (const tav::Result r = out.Put(head); r != tav::kOk) return r;
  return out.Drain();
}

// Truncating the file a movie's chunks are read from would destroy them
// before they are copied.
bool ReadsFrom(const Movie& movie, const std::string& path) {
  const FileSource* last = nullptr;
  for (const Chunk& c : movie.chunks()) {
    const ByteSource* base = nullptr;
    if (const FileChunks::Slice* chunk = c.slice()) {
      base = &chunk->file();
    } else if (const auto* slice = dynamic_cast<const SliceSource*>(c.source().get())) {
      base = slice->base().get();
    }
    const auto* file = dynamic_cast<const FileSource*>(base);
    if (file == nullptr || file == last) continue;
    if (file->IsFileAt(path)) return true;
    last = file;
  }
  return false;
}

}  // namespace

tav::Result ReadMovieImage(const std::string& name, std::shared_ptr<ByteSource> file, std::shared_ptr<const Movie>* out,
                           std::string* error) {
  if (out == nullptr || file == nullptr) return tav::kErrBadParameter;
  out->reset();
  if (error != nullptr) error->clear();
  const tav::Result r = Guarded([&] { return ImageReader(name, std::move(file), error).Run(out); });
  if (r == tav::kErrOutOfMemory && error != nullptr && error->empty()) *error = name + ": out of memory";
  return r;
}

tav::Result ReadMovieFile(const std::string& path, std::shared_ptr<const Movie>* out, std::string* error) {
  if (out == nullptr) return tav::kErrBadParameter;
  out->reset();
  std::shared_ptr<FileSource> file;
  const tav::Result r = Guarded([&] { return FileSource::Open(path, &file, error); });
  if (r == tav::kErrOutOfMemory && error != nullptr) *error = path + ": out of memory";
  if (r != tav::kOk) return r;
  return ReadMovieImage(path, std::move(file), out, error);
}

tav::Result WriteMovieFile(const Movie& movie, const std::string& path, std::string* error) {
  if (error != nullptr) error->clear();
  const auto ioFailure = [&](const char* what, int code) {
    if (error != nullptr) *error = path + ": " + what + ": " + std::strerror(code);
    return tav::kErrFileIo;
  };
  if (ReadsFrom(movie, path)) {
    if (error != nullptr) *error = path + ": is the file the movie is read from; write to another file";
    return tav::kErrBadParameter;
  }
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return ioFailure("cannot be created", errno);
  const StepWriter::Flush flush = [&](const uint8_t* bytes, size_t n) {
    while (n > 0) {
      const ssize_t put = ::write(fd.get(), bytes, n);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return ioFailure("cannot be written", errno);
      bytes += put;
      n -= static_cast<size_t>(put);
    }
    return tav::kOk;
  };
  tav::Result r = Guarded([&] { return WriteImage(movie, path, flush, kFileStep, error); });
  if (r == tav::kOk && !fd.Close()) r = ioFailure("cannot be written", errno);
  if (r != tav::kOk) {
    if (r == tav::kErrOutOfMemory && error != nullptr && error->empty()) *error = path + ": out of memory";
    ::unlink(path.c_str());
  }
  return r;
}

tav::Result WriteMovieImage(const Movie& movie, std::vector<uint8_t>* out, std::string* error) {
  if (out == nullptr) return tav::kErrBadParameter;
  out->clear();
  if (error != nullptr) error->clear();
  const tav::Result r = Guarded([&] {
    return WriteImage(
        movie, "the movie image",
        [out](const uint8_t* bytes, size_t n) {
          out->insert(out->end(), bytes, bytes + n);
          return tav::kOk;
        },
        kMemoryStep, error);
  });
  if (r != tav::kOk) out->clear();
  return r;
}

}  // namespace hostkit
