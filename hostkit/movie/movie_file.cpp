#include "hostkit/movie/movie_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "hostkit/files/file_descriptor.h"
#include "hostkit/files/file_source.h"
#include "hostkit/memory/guard.h"
#include "hostkit/tag_text.h"

namespace hostkit {

namespace {

constexpr uint32_t kFileHeaderSize = 12;  // magic, length, form type
constexpr uint32_t kChunkHeaderSize = 8;  // tag, size
// Offsets and sizes in a movie file are 32-bit.
constexpr uint64_t kMaxFileSize = UINT32_MAX;
// Chunk data goes to disk in blocks of this size, whatever the chunk's size.
constexpr size_t kFileBlockSize = 1 << 20;
constexpr size_t kMemoryBlockSize = 64 * 1024;

tav::Tag BigTag(const uint8_t* b) { return Get32(b, ByteOrder::kBig); }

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
      const uint8_t* at = records_.data() + recordAt_[index];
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
    // The size was checked against the file above, so this holds no more
    // than the file does.
    std::vector<uint8_t> mapBytes(mapSize);
    if (const tav::Result r =
            ReadAt(kIndexMemoryMap, kTagMemoryMap, mapOffset_ + kChunkHeaderSize, mapBytes.data(), mapSize);
        r != tav::kOk) {
      return r;
    }
    mapSize_ = mapSize;
    entries_.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = mapBytes.data() + 8 + size_t{i} * kMemoryMapEntrySize;
      entries_[i] = MemoryMapEntry{Get32(e, order_), Get32(e + 4, order_), Get32(e + 8, order_), Get32(e + 12, order_)};
    }
    return tav::kOk;
  }

  // Entries 0, 1 and 2 describe the header, "imap" and "mmap" themselves.
  tav::Result CheckFixedEntries() {
    const MemoryMapEntry expected[] = {
        {kTagFileHeader, length_, 0, 0},
        {kTagIndexMap, kIndexMapSize, kFileHeaderSize, 0},
        {kTagMemoryMap, mapSize_, mapOffset_, 0},
    };
    for (int32_t i = 0; i < 3; ++i) {
      const MemoryMapEntry& e = entries_[i];
      const MemoryMapEntry& want = expected[i];
      if (e.tag != want.tag || e.size != want.size || e.offset != want.offset || e.flags != want.flags) {
        return Fail(i, e.tag,
                    "the map entry says " + Describe(e) + ", but the " + TagText(want.tag) + " of this file is " +
                        Describe(want));
      }
    }
    return tav::kOk;
  }

  static std::string Describe(const MemoryMapEntry& e) {
    std::string text =
        TagText(e.tag) + " of " + std::to_string(e.size) + " bytes at offset " + std::to_string(e.offset);
    if (e.flags != 0) text += " with flags " + std::to_string(e.flags);
    return text;
  }

  // Every chunk's source is a range of the file (FileChunks: one array for
  // them all), the map's own chunk too.
  tav::Result MakeChunks() {
    chunks_.resize(entries_.size());
    // The map's entries lie in the file (ReadMemoryMap), so their number is
    // proven by the bytes already read; offsets fit 32 bits (CheckHeader).
    const std::shared_ptr<FileChunks> slices = FileChunks::New(file_, entries_.size());
    const auto slice = [&](uint64_t start, uint32_t size) { return slices->Add(static_cast<uint32_t>(start), size); };
    chunks_[kIndexFileHeader] = Chunk::Of(kTagFileHeader, slice(8, length_));
    chunks_[kIndexIndexMap] = Chunk::Of(kTagIndexMap, slice(kFileHeaderSize + kChunkHeaderSize, kIndexMapSize));
    chunks_[kIndexMemoryMap] = Chunk::Of(kTagMemoryMap, slice(mapOffset_ + uint64_t{kChunkHeaderSize}, mapSize_));
    // The checks go in index order and stop at the first entry that runs
    // past the file; the headers before it are read first.
    size_t checked = entries_.size();
    for (size_t i = 3; i < entries_.size(); ++i) {
      const MemoryMapEntry& e = entries_[i];
      if (InUse(e) && !Fits(e.offset, uint64_t{kChunkHeaderSize} + e.size)) {
        checked = i;
        break;
      }
    }
    std::vector<Head> heads;
    ReadHeads(checked, &heads);
    for (size_t i = 3; i < checked; ++i) {
      const MemoryMapEntry& e = entries_[i];
      const auto index = static_cast<int32_t>(i);
      if (!InUse(e)) continue;  // stays Chunk::Unused()
      const Head& head = heads[i];
      if (head.read != tav::kOk) {
        return Fail(index, e.tag,
                    "cannot be read at offset " + std::to_string(e.offset) + " (" + tav::ResultName(head.read) + ")",
                    head.read);
      }
      if (head.tag != e.tag || head.size != e.size) {
        return Fail(index, e.tag,
                    "offset " + std::to_string(e.offset) + " holds " + TagText(head.tag) + " of " +
                        std::to_string(head.size) + " bytes, not the map's " + TagText(e.tag) + " of " +
                        std::to_string(e.size));
      }
      chunks_[i] = Chunk::Of(e.tag, slice(e.offset + uint64_t{kChunkHeaderSize}, e.size));
    }
    if (checked < entries_.size()) {
      const MemoryMapEntry& e = entries_[checked];
      return Fail(static_cast<int32_t>(checked), e.tag,
                  "its " + std::to_string(e.size) + " bytes at offset " + std::to_string(e.offset) +
                      " run past the end of the file (" + std::to_string(size_) + " bytes)");
    }
    return tav::kOk;
  }

  static bool InUse(const MemoryMapEntry& e) { return (e.flags & kMemoryMapFlagUnused) == 0; }

  // A chunk's header as read from the file, or why it could not be.
  struct Head {
    tav::Tag tag = 0;
    uint32_t size = 0;
    tav::Result read = tav::kOk;
  };
  // Headers closer together than this are read with one read of the bytes
  // between them (small chunks), at most kHeadBlock bytes of them; one
  // further off is read on its own, so that checking a file reads little
  // more than its headers and its small chunks.
  static constexpr uint32_t kHeadGap = 8 * 1024;
  static constexpr uint32_t kHeadBlock = 256 * 1024;
  // A member record this small is read with the headers and kept for the
  // parser, which then needs no read of its own for it.
  static constexpr uint32_t kKeptRecord = 1024;
  static constexpr uint32_t kNotKept = UINT32_MAX;

  // The headers of the entries in use from 3 to `checked` - 1, which lie in
  // the file, read in offset order; by index.
  void ReadHeads(size_t checked, std::vector<Head>* heads) {
    heads->assign(checked, Head{});
    std::vector<uint32_t> order;
    for (uint32_t i = 3; i < checked; ++i) {
      if (InUse(entries_[i])) order.push_back(i);
    }
    const auto byOffset = [this](uint32_t a, uint32_t b) { return entries_[a].offset < entries_[b].offset; };
    if (!std::is_sorted(order.begin(), order.end(), byOffset)) std::sort(order.begin(), order.end(), byOffset);
    auto* direct = dynamic_cast<FileSource*>(file_.get());
    recordAt_.assign(checked, kNotKept);
    // The bytes an entry needs: its header, and a small record's data.
    const auto reach = [this](uint32_t i) {
      const MemoryMapEntry& e = entries_[i];
      const uint64_t data = e.tag == kTagMemberRecord && e.size <= kKeptRecord ? e.size : 0;
      return uint64_t{e.offset} + kChunkHeaderSize + data;
    };
    std::vector<uint8_t> block;
    for (size_t k = 0; k < order.size();) {
      const uint64_t start = entries_[order[k]].offset;
      uint64_t end = reach(order[k]);
      size_t last = k;
      while (last + 1 < order.size()) {
        const uint64_t next = entries_[order[last + 1]].offset;
        if (next > end + kHeadGap || reach(order[last + 1]) - start > kHeadBlock) break;
        end = std::max(end, reach(order[last + 1]));
        ++last;
      }
      block.resize(static_cast<size_t>(end - start));
      const tav::Result r = direct != nullptr ? direct->ReadDirect(start, block.data(), block.size())
                                              : file_->Read(start, block.data(), block.size());
      for (size_t j = k; j <= last; ++j) {
        Head& head = (*heads)[order[j]];
        head.read = r;
        if (r != tav::kOk) continue;
        const MemoryMapEntry& e = entries_[order[j]];
        const uint8_t* at = block.data() + (e.offset - start);
        head.tag = Get32(at, order_);
        head.size = Get32(at + 4, order_);
        if (reach(order[j]) > e.offset + kChunkHeaderSize) {
          recordAt_[order[j]] = static_cast<uint32_t>(records_.size());
          records_.insert(records_.end(), at + kChunkHeaderSize, at + kChunkHeaderSize + e.size);
        }
      }
      k = last + 1;
    }
  }

  // No byte of the file belongs to two chunks, and none of the first 12 to
  // any chunk but the header (entry 0, the whole file): entries naming the
  // same bytes would make every reader copy them once per entry, so a small
  // file could stand for gigabytes. Sorted by offset, a chunk in use
  // overlaps another exactly when it starts before the end of the one
  // before it (those before it do not overlap, so that one ends last).
  tav::Result CheckOverlaps() {
    std::vector<uint32_t> order;
    for (uint32_t i = 1; i < entries_.size(); ++i) {
      if ((entries_[i].flags & kMemoryMapFlagUnused) == 0) order.push_back(i);
    }
    const auto byOffset = [this](uint32_t a, uint32_t b) {
      return entries_[a].offset != entries_[b].offset ? entries_[a].offset < entries_[b].offset : a < b;
    };
    // A file written in index order is sorted already.
    if (!std::is_sorted(order.begin(), order.end(), byOffset)) std::sort(order.begin(), order.end(), byOffset);
    uint32_t before = 0;  // 0: the header
    uint64_t end = kFileHeaderSize;
    for (const uint32_t i : order) {
      const MemoryMapEntry& e = entries_[i];
      if (e.offset < end) {
        const std::string what = "its " + std::to_string(e.size) + " bytes at offset " + std::to_string(e.offset);
        const auto index = static_cast<int32_t>(i);
        if (before == 0) return Fail(index, e.tag, what + " overlap the file's 12-byte header");
        const MemoryMapEntry& o = entries_[before];
        return Fail(index, e.tag,
                    what + " overlap chunk " + std::to_string(before) + " (" + TagText(o.tag) + ", " +
                        std::to_string(o.size) + " bytes at offset " + std::to_string(o.offset) + ")");
      }
      before = i;
      end = uint64_t{e.offset} + kChunkHeaderSize + e.size;
    }
    return tav::kOk;
  }

  const std::string& name_;
  std::shared_ptr<ByteSource> file_;
  std::string* error_;
  const uint64_t size_;
  ByteOrder order_ = ByteOrder::kBig;
  uint32_t length_ = 0;
  uint32_t mapOffset_ = 0;
  uint32_t mapSize_ = 0;  // of the data of "mmap"
  std::vector<MemoryMapEntry> entries_;
  std::vector<Chunk> chunks_;
  // The small member records read with the headers, one after another, and
  // by chunk index where each starts (kNotKept for none).
  std::vector<uint8_t> records_;
  std::vector<uint32_t> recordAt_;
};

// Gathers the file's bytes in blocks and hands each full block to `flush`;
// chunk data is read from its source straight into the block.
class BlockWriter {
 public:
  using Flush = std::function<tav::Result(const uint8_t* bytes, size_t n)>;

  BlockWriter(Flush flush, size_t blockSize) : flush_(std::move(flush)) { block_.resize(blockSize); }

  tav::Result Put(const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      if (used_ == block_.size()) {
        if (const tav::Result r = Drain(); r != tav::kOk) return r;
      }
      const size_t n = std::min(bytes.size() - at, block_.size() - used_);
      std::memcpy(block_.data() + used_, bytes.data() + at, n);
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
      if (used_ == block_.size()) {
        if (const tav::Result r = Drain(); r != tav::kOk) return r;
      }
      const auto n = static_cast<size_t>(std::min<uint64_t>(size - at, block_.size() - used_));
      if (const tav::Result r = source.Read(at, block_.data() + used_, n); r != tav::kOk) {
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
    const tav::Result r = flush_(block_.data(), used_);
    used_ = 0;
    return r;
  }

 private:
  Flush flush_;
  std::vector<uint8_t> block_;
  size_t used_ = 0;
};

// Writes the file laid out over the movie's chunks. `where` names the file
// in messages.
tav::Result WriteImage(const Movie& movie, const std::string& where, const BlockWriter::Flush& flush, size_t blockSize,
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
  BlockWriter out(flush, blockSize);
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
    if (c.data != nullptr) {
      bool sourceFailed = false;
      if (const tav::Result r = out.PutSource(*c.data, &sourceFailed); r != tav::kOk) {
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
    if (const auto* slice = dynamic_cast<const SliceSource*>(c.data.get())) {
      base = slice->base().get();
    } else if (const auto* chunk = dynamic_cast<const FileChunks::Slice*>(c.data.get())) {
      base = &chunk->file();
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
  const BlockWriter::Flush flush = [&](const uint8_t* bytes, size_t n) {
    while (n > 0) {
      const ssize_t put = ::write(fd.get(), bytes, n);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return ioFailure("cannot be written", errno);
      bytes += put;
      n -= static_cast<size_t>(put);
    }
    return tav::kOk;
  };
  tav::Result r = Guarded([&] { return WriteImage(movie, path, flush, kFileBlockSize, error); });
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
        kMemoryBlockSize, error);
  });
  if (r != tav::kOk) out->clear();
  return r;
}

}  // namespace hostkit
