#include "container/container.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include "container/wire.h"
#include "hostkit/compressor_ids.h"
#include "hostkit/files/file_source.h"
#include "hostkit/id_text.h"
#include "hostkit/movie/movie_format.h"
#include "hostkit/tag_text.h"
#include "hostkit/threads/pipeline.h"
#include "module/host/compressors.h"

namespace container {

namespace {

constexpr tav::Tag kTagBigEndian = tav::MakeTag("RIFX");
constexpr tav::Tag kTagVersion = tav::MakeTag("Fver");
constexpr tav::Tag kTagCompressors = tav::MakeTag("Fcdr");
constexpr tav::Tag kTagMap = tav::MakeTag("ABMP");
constexpr tav::Tag kTagEnd = tav::MakeTag("FGEI");
constexpr uint64_t kOuterHeaderSize = 12;
// A header section is a few bytes per chunk; anything larger is damage, and
// is refused before it is read into memory.
constexpr uint64_t kMaxSectionLength = 256u << 20;
// The compressor table holds at most 32767 entries of 16 bytes and a name
// of at most 256 bytes.
constexpr uint64_t kMaxCompressorTable = 2 + 32767ull * (16 + 256);
// An initial load segment up to this size is held once walked; a larger one
// is expanded again for its chunks, from its start or from where the last
// read left it. Rebuilding a movie holds its structures, most of the segment,
// anyway; a segment of a movie with a hundred thousand members takes a few
// MiB.
constexpr uint64_t kHeldSegmentSize = 32u << 20;
// The expanded bytes between the points of a segment's walk kept for
// expanding its parts in parallel: large enough that a part's job costs far
// more than its start, small enough that a few in flight fit the budget.
constexpr uint64_t kSegmentPart = 2u << 20;
constexpr uint64_t kMaxSegmentPoints = 256;
// The smallest map entry: five one-byte integers and a tag.
constexpr size_t kMinMapEntry = 9;

std::string Hex(uint32_t v) {
  static const char* digits = "0123456789ABCDEF";
  std::string s = "0x";
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const int d = (v >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      s += digits[d];
      started = true;
    }
  }
  return s;
}

std::string N(uint64_t v) { return std::to_string(v); }

}  // namespace

CompressorKind KindOf(const tav::TavId& id) {
  if (tav::SameId(id, tav::kNullCompressorId)) return CompressorKind::kStored;
  if (tav::SameId(id, tav::kStandardCompressorId) || tav::SameId(id, hostkit::kDeflateCompressorId)) {
    return CompressorKind::kZlib;
  }
  return CompressorKind::kUnknown;
}

const char* PlacementName(Placement placement) {
  switch (placement) {
    case Placement::kDataArea:
      return "data area";
    case Placement::kSegment:
      return "initial load segment";
    case Placement::kNotWritten:
      return "not written";
  }
  return "?";
}

std::string ChunkName(int32_t index, tav::Tag tag) {
  return "chunk " + std::to_string(index) + " (" + hostkit::TagText(tag) + ")";
}

const std::string& ReaderName::get() {
  if (!made_) {
    name_ = ChunkName(index_, tag_);
    made_ = true;
  }
  return name_;
}

Status ChunkReader::Read(uint8_t* dest, size_t n) {
  if (!status_) return status_;
  if (n > size_ - position_) {
    return Status::BadParameter(name_.get() + ": read of " + N(n) + " bytes at " + N(position_) + " passes its " +
                                N(size_) + " bytes");
  }
  if (n > 0) status_ = ReadAt(position_, dest, n);
  if (status_) position_ += n;
  if (status_ && position_ == size_) status_ = CheckEnd();
  if (!status_) status_ = status_.In(name_.get());
  return status_;
}

Status ChunkReader::Skip(uint64_t n) {
  if (!status_ || n == 0) return status_;
  std::vector<uint8_t> scrap(static_cast<size_t>(std::min<uint64_t>(n, kReadStep)));
  for (uint64_t left = n; status_ && left > 0;) {
    const auto step = static_cast<size_t>(std::min<uint64_t>(left, scrap.size()));
    (void)Read(scrap.data(), step);
    left -= step;
  }
  return status_;
}

Status ChunkReader::Finish() {
  if (status_ && position_ < size_) return Skip(size_ - position_);
  // A chunk of no bytes is checked here, with no read to reach its end.
  if (status_ && size_ == 0) {
    status_ = CheckEnd();
    if (!status_) status_ = status_.In(name_.get());
  }
  return status_;
}

namespace {

// Bytes stored as they are, or a chunk of no bytes.
class StoredReader final : public ChunkReader {
 public:
  StoredReader(ReaderName name, std::shared_ptr<hostkit::ByteSource> source, uint64_t start, uint64_t size)
      : ChunkReader(std::move(name), size), source_(std::move(source)), start_(start) {}

 protected:
  Status ReadAt(uint64_t at, uint8_t* dest, size_t n) override { return ReadRange(*source_, start_ + at, dest, n); }

 private:
  std::shared_ptr<hostkit::ByteSource> source_;
  uint64_t start_;
};

// A zlib stream, expanded as it is read.
class ZlibReader final : public ChunkReader {
 public:
  ZlibReader(ReaderName name, std::shared_ptr<hostkit::ByteSource> source, uint64_t start, uint64_t length,
             uint64_t size)
      : ChunkReader(std::move(name), size), source_(std::move(source)), stream_(*source_, start, length, size) {}

 protected:
  Status ReadAt(uint64_t, uint8_t* dest, size_t n) override { return stream_.Read(dest, n); }
  Status CheckEnd() override { return stream_.Finish(); }

 public:
  const InflateStream& stream() const { return stream_; }

 private:
  std::shared_ptr<hostkit::ByteSource> source_;  // before stream_, which reads it
  InflateStream stream_;
};

}  // namespace

// Serves ranges of the initial load segment from one reader of it that goes
// forward: chunks read in the segment's order cost one pass, and a range
// behind the reader starts it again from the segment's first byte. Once
// given a pipeline, it reads instead from parts expanded ahead by its jobs,
// each from a point the walk kept; a part whose job failed, or a range
// behind the parts, goes back to the one reader, whose bytes and failures
// are the same whatever the threads.
class SegmentCursor {
 public:
  // Where the walk's expansion was, and a copy of its state there.
  struct Point {
    uint64_t at;
    std::shared_ptr<const InflateStream> stream;
  };

  // `source`: what the points' streams read.
  SegmentCursor(std::function<Status(std::unique_ptr<ChunkReader>*)> open, uint64_t size,
                std::shared_ptr<hostkit::ByteSource> source, std::vector<Point> points)
      : open_(std::move(open)), size_(size), source_(std::move(source)), points_(std::move(points)) {}
  ~SegmentCursor() { DropParts(); }
  SegmentCursor(const SegmentCursor&) = delete;
  SegmentCursor& operator=(const SegmentCursor&) = delete;

  // Null: no more (the jobs not started are cancelled, the others end on
  // their own).
  bool ExpandAhead(hostkit::Pipeline* pipeline) {
    DropParts();
    first_ = 0;
    pipeline_ = pipeline != nullptr && !pipeline->inlineMode() && !points_.empty() ? pipeline : nullptr;
    return pipeline_ != nullptr;
  }

  Status Read(uint64_t at, uint8_t* dest, size_t n) {
    while (n > 0 && pipeline_ != nullptr) {
      const uint8_t* from = nullptr;
      size_t got = 0;
      if (!TakeAhead(at, n, &from, &got)) break;
      std::memcpy(dest, from, got);
      at += got;
      dest += got;
      n -= got;
    }
    if (n == 0) return Status::Ok();
    if (reader_ == nullptr || reader_->position() > at) {
      reader_.reset();
      if (Status s = open_(&reader_); !s) return s;
    }
    Status s = reader_->Skip(at - reader_->position());
    if (s) s = reader_->Read(dest, n);
    if (!s) reader_.reset();
    return s;
  }

 private:
  // The bytes of one part, made by a job.
  struct Part {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    bool ok = false;
    std::vector<uint8_t> bytes;
    uint64_t job = 0;
  };

  uint64_t PartEnd(size_t k) const { return k + 1 < points_.size() ? points_[k + 1].at : size_; }

  void Post(size_t k) {
    auto part = std::make_shared<Part>();
    parts_.push_back(part);
    hostkit::Pipeline::Job job = [part, source = source_, stream = points_[k].stream,
                                  length = PartEnd(k) - points_[k].at](hostkit::Pipeline::Call call) {
      bool ok = false;
      if (call == hostkit::Pipeline::Call::kRun) {
        std::unique_ptr<InflateStream> copy = stream->Copy(true);
        if (copy != nullptr) {
          part->bytes.resize(static_cast<size_t>(length));
          ok = copy->Read(part->bytes.data(), part->bytes.size()).ok();
        }
      }
      const std::lock_guard<std::mutex> lock(part->mutex);
      part->ended = true;
      part->ok = ok;
      part->done.notify_all();
    };
    part->job = pipeline_->Post(std::move(job));
    if (part->job == 0) {
      part->ended = true;  // not queued: it fails, and the reader reads it
    }
  }

  void DropParts() {
    for (const std::shared_ptr<Part>& part : parts_) {
      if (pipeline_ != nullptr && part->job != 0) pipeline_->Cancel(part->job);
    }
    parts_.clear();
  }

  // The bytes at `at` from a part expanded ahead, up to `n` of them; false
  // when they are to be read by the one reader.
  bool TakeAhead(uint64_t at, size_t n, const uint8_t** from, size_t* got) {
    const auto after =
        std::upper_bound(points_.begin(), points_.end(), at, [](uint64_t a, const Point& p) { return a < p.at; });
    if (after == points_.begin()) return false;  // before the first point
    const auto k = static_cast<size_t>(after - points_.begin() - 1);
    if (k < first_) return false;
    // The parts before this one are done with.
    while (!parts_.empty() && first_ < k) {
      if (parts_.front()->job != 0) pipeline_->Cancel(parts_.front()->job);
      parts_.pop_front();
      ++first_;
    }
    if (parts_.empty()) first_ = k;
    uint64_t held = 0;
    for (size_t j = first_; j < first_ + parts_.size(); ++j) held += PartEnd(j) - points_[j].at;
    for (size_t j = first_ + parts_.size(); j < points_.size(); ++j) {
      const uint64_t length = PartEnd(j) - points_[j].at;
      if (j > k && held + length > kSegmentAhead) break;
      Post(j);
      held += length;
    }
    Part& part = *parts_.front();
    pipeline_->Help(part.job);
    {
      std::unique_lock<std::mutex> lock(part.mutex);
      part.done.wait(lock, [&] { return part.ended; });
    }
    if (!part.ok) {
      // From here on the one reader reads, as it would with no threads.
      DropParts();
      pipeline_ = nullptr;
      return false;
    }
    const uint64_t offset = at - points_[k].at;
    *from = part.bytes.data() + offset;
    *got = static_cast<size_t>(std::min<uint64_t>(n, part.bytes.size() - offset));
    return true;
  }

  std::function<Status(std::unique_ptr<ChunkReader>*)> open_;
  std::unique_ptr<ChunkReader> reader_;
  uint64_t size_;
  std::shared_ptr<hostkit::ByteSource> source_;
  std::vector<Point> points_;
  hostkit::Pipeline* pipeline_ = nullptr;
  std::deque<std::shared_ptr<Part>> parts_;  // of points first_ on
  size_t first_ = 0;
};

namespace {

// A chunk inside the initial load segment.
class PieceReader final : public ChunkReader {
 public:
  PieceReader(ReaderName name, std::shared_ptr<SegmentCursor> cursor, uint64_t start, uint64_t size)
      : ChunkReader(std::move(name), size), cursor_(std::move(cursor)), start_(start) {}

 protected:
  Status ReadAt(uint64_t at, uint8_t* dest, size_t n) override { return cursor_->Read(start_ + at, dest, n); }

 private:
  std::shared_ptr<SegmentCursor> cursor_;
  uint64_t start_;
};

// Single bytes and skips over a chunk reader, a step at a time: the
// segment's walk reads an index of a byte or two, then steps over a chunk.
class WalkReader {
 public:
  explicit WalkReader(ChunkReader& reader) : reader_(reader) {}

  uint64_t position() const { return position_; }
  uint64_t remaining() const { return reader_.size() - position_; }
  bool atEnd() const { return position_ == reader_.size(); }
  // The failure of the last Byte that gave false before the end.
  const Status& status() const { return status_; }

  bool Byte(uint8_t* b) {
    // At the step's end, or past it after a skip beyond it.
    if (position_ >= blockEnd()) {
      if (atEnd() || !Refill()) return false;
    }
    *b = block_[static_cast<size_t>(position_ - blockStart_)];
    ++position_;
    return true;
  }
  Status Skip(uint64_t n) {
    position_ += n;
    if (position_ <= blockEnd()) return Status::Ok();
    return reader_.Skip(position_ - reader_.position());
  }
  // The next `n` bytes, appended to `out`.
  Status Take(uint64_t n, std::vector<uint8_t>* out) {
    while (n > 0) {
      if (position_ >= blockEnd() && !Refill()) return status_;
      const auto step = static_cast<size_t>(std::min<uint64_t>(n, blockEnd() - position_));
      const uint8_t* from = block_.data() + static_cast<size_t>(position_ - blockStart_);
      out->insert(out->end(), from, from + step);
      position_ += step;
      n -= step;
    }
    return Status::Ok();
  }

 private:
  uint64_t blockEnd() const { return blockStart_ + blockLength_; }
  bool Refill() {
    if (block_.empty()) block_.resize(kReadStep);
    blockStart_ = position_;
    blockLength_ = static_cast<size_t>(std::min<uint64_t>(remaining(), block_.size()));
    status_ = reader_.Read(block_.data(), blockLength_);
    if (!status_) blockLength_ = 0;
    return status_.ok();
  }

  ChunkReader& reader_;
  std::vector<uint8_t> block_;
  uint64_t blockStart_ = 0;
  size_t blockLength_ = 0;
  uint64_t position_ = 0;
  Status status_;
};

}  // namespace

Container::Container(Container&&) noexcept = default;
Container& Container::operator=(Container&&) noexcept = default;
Container::~Container() = default;

uint64_t Container::size() const { return source_ ? source_->size() : 0; }

Status Container::Open(std::shared_ptr<hostkit::ByteSource> source, Container* out) {
  *out = Container();
  Container c;
  c.source_ = std::move(source);
  if (Status s = c.ReadHeader(); !s) return s;
  *out = std::move(c);
  return Status::Ok();
}

Status Container::OpenFile(const std::string& path, Container* out) {
  *out = Container();
  std::shared_ptr<hostkit::FileSource> file;
  std::string error;
  if (const tav::Result r = hostkit::FileSource::Open(path, &file, &error); r != tav::kOk) return Status{r, error};
  return Open(std::move(file), out);
}

Status Container::OpenBytes(std::vector<uint8_t> bytes, Container* out) {
  return Open(std::make_shared<hostkit::MemorySource>(std::move(bytes)), out);
}

const MapEntry* Container::Find(int32_t index) const {
  // Indices are mostly one after another: where the index would be then is
  // tried first.
  if (!entries_.empty() && index >= entries_.front().index) {
    const uint64_t at = static_cast<uint64_t>(index) - static_cast<uint64_t>(entries_.front().index);
    if (at < entries_.size() && entries_[at].index == index) return &entries_[at];
  }
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), index,
                                   [](const MapEntry& e, int32_t i) { return e.index < i; });
  return it != entries_.end() && it->index == index ? &*it : nullptr;
}

Status Container::ReadHeader() {
  const uint64_t total = source_->size();
  if (total < kOuterHeaderSize) {
    return Status::BadData("outer header: truncated: the file has " + N(total) + (total == 1 ? " byte" : " bytes") +
                           ", fewer than the 12 of a container's header");
  }
  uint8_t head[kOuterHeaderSize];
  if (Status s = ReadRange(*source_, 0, head, sizeof head); !s) return s.In("outer header");
  const tav::Tag magic = TagFromBytes(head, true);
  if (magic == kTagBigEndian) {
    header_.bigEndian = true;
  } else if (TagFromBytes(head, false) == kTagBigEndian) {
    header_.bigEndian = false;
  } else {
    return Status::BadData("outer header: magic " + hostkit::TagText(magic) + " is neither \"RIFX\" nor \"XFIR\"");
  }
  header_.length = TagFromBytes(head + 4, header_.bigEndian);
  if (const uint64_t claimed = static_cast<uint64_t>(header_.length) + 8; claimed > total) {
    return Status::BadData("outer header: truncated: its length field says " + N(claimed) + " bytes, the file has " +
                           N(total) + " (" + N(claimed - total) + " missing)");
  } else if (claimed < total) {
    return Status::BadData("outer header: its length field says " + N(claimed) + " bytes, but the file has " +
                           N(total) + " (" + N(total - claimed) + " more than the container)");
  }
  header_.formType = TagFromBytes(head + 8, header_.bigEndian);
  if (header_.formType != kFormMovie && header_.formType != kFormCastLibrary) {
    return Status::BadData("outer header: form type " + hostkit::TagText(header_.formType) +
                           " is neither \"FGDM\" nor \"FGDC\"");
  }

  uint64_t position = kOuterHeaderSize;
  std::vector<uint8_t> version, table, map, end;
  if (Status s = ReadSection(&position, kTagVersion, &version); !s) return s;
  if (Status s = ReadSection(&position, kTagCompressors, &table); !s) return s;
  if (Status s = ReadSection(&position, kTagMap, &map); !s) return s;
  if (Status s = ReadSection(&position, kTagEnd, &end); !s) return s;
  if (!end.empty()) return Status::BadData("FGEI: length " + N(end.size()) + ", expected 0");
  header_.dataStart = position;

  ByteReader r(version, header_.bigEndian);
  uint8_t textLength = 0;
  std::span<const uint8_t> text;
  Status s = r.VarInt("format version", &header_.formatVersion);
  if (s && header_.formatVersion != kFormatVersion) {
    s = Status::BadData("format version " + Hex(header_.formatVersion) + ", this reader knows " + Hex(kFormatVersion));
  }
  if (s) s = r.VarInt("sourceVersionA", &header_.sourceVersionA);
  if (s) s = r.VarInt("sourceVersionB", &header_.sourceVersionB);
  if (s) s = r.U8("text length", &textLength);
  if (s) s = r.Bytes("version text", textLength, &text);
  if (s && !r.atEnd()) s = Status::BadData(N(r.remaining()) + " bytes follow the version text");
  if (!s) return s.In("Fver");
  header_.versionText.assign(text.begin(), text.end());

  if (Status t = ReadCompressorTable(table); !t) return t.In("Fcdr");
  return ReadMap(map);
}

Status Container::ReadSection(uint64_t* position, tav::Tag expected, std::vector<uint8_t>* body) {
  const std::string name = hostkit::TagChars(expected);
  const uint64_t total = source_->size();
  const uint64_t start = *position;
  // A tag and a length of at most 5 bytes, or what is left of the container.
  uint8_t head[9];
  const size_t headLength = static_cast<size_t>(std::min<uint64_t>(sizeof head, total - start));
  if (headLength < 5) {
    return Status::BadData(name + ": the container ends at " + N(total) + ", before the section's tag and length");
  }
  if (Status s = ReadRange(*source_, start, head, headLength); !s) return s.In(name);
  const tav::Tag tag = TagFromBytes(head, header_.bigEndian);
  if (tag != expected) {
    return Status::BadData(name + ": expected at offset " + N(start) + ", found " + hostkit::TagText(tag) +
                           " (sections are \"Fver\", \"Fcdr\", \"ABMP\", \"FGEI\", in that order)");
  }
  ByteReader r(std::span<const uint8_t>(head + 4, headLength - 4), header_.bigEndian);
  uint32_t length = 0;
  if (Status s = r.VarInt("section length", &length); !s) return s.In(name);
  const uint64_t bodyOffset = start + 4 + r.position();
  if (length > total - bodyOffset) {
    return Status::BadData(name + ": body of " + N(length) + " bytes at " + N(bodyOffset) +
                           " runs past the end of the container (" + N(total - bodyOffset) + " bytes left)");
  }
  if (length > kMaxSectionLength) {
    return Status::BadData(name + ": body of " + N(length) + " bytes is larger than any header section can be");
  }
  body->resize(length);
  if (Status s = ReadRange(*source_, bodyOffset, body->data(), length); !s) return s.In(name);
  sections_.push_back(SectionInfo{expected, start, bodyOffset, length});
  *position = bodyOffset + length;
  return Status::Ok();
}

Status Container::ReadCompressorTable(std::span<const uint8_t> compressed) {
  std::vector<uint8_t> table;
  if (Status s = InflateUnsized(compressed, kMaxCompressorTable, &table); !s) return s;
  ByteReader r(table, header_.bigEndian);
  uint16_t rawCount = 0;
  if (Status s = r.U16("count", &rawCount); !s) return s;
  const auto count = static_cast<int16_t>(rawCount);
  if (count < 0) return Status::BadData("count " + N(rawCount) + " is negative as a signed 16-bit number");
  if (static_cast<size_t>(count) * 16 > r.remaining()) {
    return Status::BadData("count " + N(count) + " needs " + N(count * 16ull) +
                           " bytes of identifiers, the table has " + N(r.remaining()));
  }
  compressors_.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    tav::TavId& id = compressors_[static_cast<size_t>(i)].id;
    std::span<const uint8_t> tail;
    Status s = r.U32("identifier", &id.data1);
    if (s) s = r.U16("identifier", &id.data2);
    if (s) s = r.U16("identifier", &id.data3);
    if (s) s = r.Bytes("identifier", 8, &tail);
    if (!s) return s;
    std::copy(tail.begin(), tail.end(), id.data4);
  }
  for (int i = 0; i < count; ++i) {
    std::string& name = compressors_[static_cast<size_t>(i)].name;
    for (;;) {
      uint8_t c = 0;
      if (!r.U8("name", &c)) return Status::BadData("name of compressor " + N(i) + " has no terminating NUL");
      if (c == 0) break;
      name += static_cast<char>(c);
    }
  }
  // The empty table carries 16 spare bytes where the first identifier goes.
  const size_t spare = count == 0 ? 16 : 0;
  if (r.remaining() != 0 && r.remaining() != spare) {
    return Status::BadData(N(r.remaining()) + " bytes follow the last name");
  }
  return Status::Ok();
}

Status Container::ReadMap(std::span<const uint8_t> body) {
  ByteReader r(body, header_.bigEndian);
  uint32_t index = 0;
  if (Status s = r.VarInt("compressor index", &index); !s) return s.In("ABMP");
  if (Status s = r.VarInt("uncompressed length", &header_.mapBodyLength); !s) return s.In("ABMP");
  header_.mapCompressorIndex = static_cast<int32_t>(index);
  const std::span<const uint8_t> packed = body.subspan(r.position());
  if (header_.mapCompressorIndex < 0 || static_cast<size_t>(header_.mapCompressorIndex) >= compressors_.size()) {
    return Status::BadData("ABMP: map compressed by compressor index " + std::to_string(header_.mapCompressorIndex) +
                           ", the table has " + N(compressors_.size()));
  }
  const Compressor& compressor = compressors_[static_cast<size_t>(header_.mapCompressorIndex)];
  // The body is parsed as it is expanded, so only the entries are held.
  const auto bytes = std::make_shared<hostkit::SpanSource>(packed);
  std::unique_ptr<ChunkReader> map;
  switch (KindOf(compressor.id)) {
    case CompressorKind::kStored:
      if (packed.size() != header_.mapBodyLength) {
        return Status::BadData("ABMP: stored map body has " + N(packed.size()) + " bytes, " + N(header_.mapBodyLength) +
                               " recorded");
      }
      map = std::make_unique<StoredReader>("ABMP", bytes, 0, packed.size());
      break;
    case CompressorKind::kZlib:
      map = std::make_unique<ZlibReader>("ABMP", bytes, 0, packed.size(), header_.mapBodyLength);
      break;
    case CompressorKind::kUnknown:
      return Status::BadData("ABMP: map compressed by unknown compressor " + hostkit::IdText(compressor.id) + " (\"" +
                             compressor.name + "\")");
  }
  return ParseMap(*map);
}

namespace {

// The fields of the map body, read through a WalkReader; when the body
// itself cannot be read, the reader's failure.
Status MapVarInt(WalkReader& r, const char* field, uint32_t* value) {
  const uint64_t at = r.position();
  const Status s = DecodeVarInt(
      field, at, [&r](uint8_t* b) { return r.Byte(b); }, value);
  return !r.status() ? r.status() : s;
}

Status MapTag(WalkReader& r, const char* field, bool bigEndian, tav::Tag* tag) {
  if (r.remaining() < 4) {
    return Status::BadData(std::string(field) + ": truncated (needs 4 bytes at " + N(r.position()) + ", " +
                           N(r.remaining()) + " left)");
  }
  uint8_t b[4];
  for (uint8_t& byte : b) {
    if (!r.Byte(&byte)) return r.status();
  }
  *tag = TagFromBytes(b, bigEndian);
  return Status::Ok();
}

}  // namespace

// One map entry against the entries before it, the compressor table and
// the data area.
Status Container::CheckEntry(const MapEntry& e, uint64_t dataSize) const {
  // Named only when something is wrong: the map may have many entries.
  const auto name = [&e] { return "ABMP: " + ChunkName(e.index, e.tag); };
  if (e.index < 0) return Status::BadData(name() + ": negative index");
  if (!entries_.empty() && e.index <= entries_.back().index) {
    return Status::BadData(name() + ": listed after chunk " + std::to_string(entries_.back().index) +
                           " (indices must ascend)");
  }
  if (e.offset < -1) return Status::BadData(name() + ": offset " + std::to_string(e.offset));
  if (e.offset == -1) {
    if (e.compressedSize != e.uncompressedSize) {
      return Status::BadData(name() + ": not in the data area, but its sizes differ (" + N(e.compressedSize) + " and " +
                             N(e.uncompressedSize) + ")");
    }
  } else {
    if (e.compressorIndex < 0 || static_cast<size_t>(e.compressorIndex) >= compressors_.size()) {
      return Status::BadData(name() + ": compressor index " + std::to_string(e.compressorIndex) + ", the table has " +
                             N(compressors_.size()));
    }
    if (static_cast<uint64_t>(e.offset) + e.compressedSize > dataSize) {
      return Status::BadData(name() + ": offset " + N(static_cast<uint32_t>(e.offset)) + " + " + N(e.compressedSize) +
                             " bytes runs past the data area (" + N(dataSize) + " bytes)");
    }
    if (KindOf(compressors_[static_cast<size_t>(e.compressorIndex)].id) == CompressorKind::kStored &&
        e.compressedSize != e.uncompressedSize) {
      return Status::BadData(name() + ": stored as is, but its sizes differ (" + N(e.compressedSize) + " and " +
                             N(e.uncompressedSize) + ")");
    }
  }
  return Status::Ok();
}

Status Container::ParseMap(ChunkReader& body) {
  WalkReader m(body);
  // A failure to read the body comes named by its reader; one to parse it
  // is named here.
  const auto named = [&m](const Status& s, const std::string& where) { return m.status() ? s.In(where) : s; };
  uint32_t version = 0, last = 0, count = 0;
  Status s = MapVarInt(m, "version word", &version);
  if (s) s = MapVarInt(m, "last index", &last);
  if (s) s = MapVarInt(m, "entry count", &count);
  if (!s) return named(s, "ABMP");
  if (version != header_.sourceVersionA) {
    return Status::BadData("ABMP: version word " + Hex(version) + " differs from Fver's " +
                           Hex(header_.sourceVersionA));
  }
  header_.lastIndex = static_cast<int32_t>(last);
  if (count > m.remaining() / kMinMapEntry) {
    return Status::BadData("ABMP: entry count " + N(count) + " needs more bytes than the map body's " +
                           N(m.remaining()) + " left");
  }
  // Every chunk a container lists takes it at least a byte, its map entry
  // compressed with the others; more entries than that are no container's.
  if (count > source_->size()) {
    return Status::BadData("ABMP: entry count " + N(count) + " is more than the container's " + N(source_->size()) +
                           " bytes can list");
  }
  const uint64_t dataSize = source_->size() - header_.dataStart;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t idx = 0, offset = 0, packedSize = 0, size = 0, comp = 0;
    tav::Tag tag = 0;
    s = MapVarInt(m, "index", &idx);
    if (s) s = MapVarInt(m, "offset", &offset);
    if (s) s = MapVarInt(m, "compressedSize", &packedSize);
    if (s) s = MapVarInt(m, "uncompressedSize", &size);
    if (s) s = MapVarInt(m, "compressorIndex", &comp);
    if (s) s = MapTag(m, "tag", header_.bigEndian, &tag);
    if (!s) return named(s, "ABMP: entry " + N(k));
    const MapEntry e{
        static_cast<int32_t>(idx), static_cast<int32_t>(offset), packedSize, size, static_cast<int32_t>(comp), tag};
    if (Status bad = CheckEntry(e, dataSize); !bad) return bad;
    entries_.push_back(e);
  }
  if (!m.atEnd()) return Status::BadData("ABMP: " + N(m.remaining()) + " bytes follow the last entry");
  if (Status end = body.Finish(); !end) return end;
  // The map is kept for the whole run: not the room its growth left.
  entries_.shrink_to_fit();
  const int32_t highest = entries_.empty() ? -1 : entries_.back().index;
  if (header_.lastIndex != highest) {
    return Status::BadData("ABMP: last index " + std::to_string(header_.lastIndex) + ", but the highest listed is " +
                           std::to_string(highest));
  }
  return Status::Ok();
}

namespace {

// A reader of the bytes an entry has in the data area, which starts at
// `dataStart` of `source`.
Status OpenInDataArea(const std::shared_ptr<hostkit::ByteSource>& source, uint64_t dataStart, const MapEntry& e,
                      const Compressor& compressor, std::unique_ptr<ChunkReader>* reader) {
  const uint64_t at = dataStart + static_cast<uint32_t>(e.offset);
  switch (KindOf(compressor.id)) {
    case CompressorKind::kStored:
      *reader = std::make_unique<StoredReader>(ReaderName(e.index, e.tag), source, at, e.compressedSize);
      return Status::Ok();
    case CompressorKind::kZlib:
      *reader =
          std::make_unique<ZlibReader>(ReaderName(e.index, e.tag), source, at, e.compressedSize, e.uncompressedSize);
      return Status::Ok();
    case CompressorKind::kUnknown:
      break;
  }
  return Status::BadData(ChunkName(e.index, e.tag) + ": compressor " + hostkit::IdText(compressor.id) + " (\"" +
                         compressor.name + "\") is unknown to this reader");
}

// The zlib stream of a map entry expanded in one call (a few, for a large
// one: the memory grows only as the stream fills it). `out` is left empty,
// with no failure, when it is not a zlib stream, cannot be one of that size,
// or is damaged: a reader of the stream then expands it as it goes and says
// what is wrong. A failing read fails.
Status ExpandWhole(hostkit::ByteSource& source, uint64_t dataStart, const MapEntry& e, const Compressor& compressor,
                   std::vector<uint8_t>* out) {
  out->clear();
  if (KindOf(compressor.id) != CompressorKind::kZlib) return Status::Ok();
  if (e.uncompressedSize == 0 || e.uncompressedSize > uint64_t{e.compressedSize} * kMaxDeflateRatio) {
    return Status::Ok();
  }
  std::vector<uint8_t> packed(e.compressedSize);
  if (Status s = ReadRange(source, dataStart + static_cast<uint32_t>(e.offset), packed.data(), packed.size()); !s) {
    return s.In(ChunkName(e.index, e.tag));
  }
  (void)InflateWhole(packed, e.uncompressedSize, out);
  return Status::Ok();
}

}  // namespace

Status Container::OpenStored(const MapEntry& e, std::unique_ptr<ChunkReader>* reader) const {
  return OpenInDataArea(source_, header_.dataStart, e, compressors_[static_cast<size_t>(e.compressorIndex)], reader);
}

const Container::HeldChunk* Container::FindHeld(int32_t index) const {
  const auto it =
      std::lower_bound(held_.begin(), held_.end(), index, [](const HeldChunk& p, int32_t i) { return p.index < i; });
  return it != held_.end() && it->index == index ? &*it : nullptr;
}

Status Container::LoadSegment() {
  if (segmentLoaded_) return segmentStatus_;
  segmentLoaded_ = true;
  segmentStatus_ = WalkSegment();
  if (!segmentStatus_) {
    held_.clear();
    cursor_.reset();
    heldSegment_.reset();
    kept_.reset();
    keptAt_.clear();
  }
  return segmentStatus_;
}

bool Container::FindKept(int32_t index, uint32_t* at) const {
  const auto it = std::lower_bound(keptAt_.begin(), keptAt_.end(), index,
                                   [](const std::pair<int32_t, uint32_t>& k, int32_t i) { return k.first < i; });
  if (it == keptAt_.end() || it->first != index) return false;
  *at = it->second;
  return true;
}

namespace {

// The chunks a movie's reader takes whole, which the readers of a container
// take before its other chunks.
bool IsStructure(tav::Tag tag) {
  for (const tav::Tag t : {hostkit::kTagConfig, hostkit::kTagCastList, hostkit::kTagCastSlots,
                           hostkit::kTagMemberRecord, hostkit::kTagKeyTable, hostkit::kTagScoreOrder}) {
    if (t == tag) return true;
  }
  return false;
}

}  // namespace

// The segment is a run of chunks, each behind its index: the walk expands it
// once, front to back, and keeps only where each chunk is (and, for a
// segment not held whole, the structures' bytes).
Status Container::WalkSegment() {
  const MapEntry* e = Find(kSegmentIndex);
  if (e == nullptr) return Status::Ok();  // no segment: nothing can be in it
  const std::string name = ChunkName(e->index, e->tag);
  if (e->tag != kTagSegment) return Status::BadData(name + ": map entry 2 is not the initial load segment \"ILS \"");
  if (e->offset < 0) return Status::BadData(name + ": the initial load segment is not in the data area");
  std::unique_ptr<ChunkReader> segment;
  const Compressor& segmentCompressor = compressors_[static_cast<size_t>(e->compressorIndex)];
  // A segment not held is walked on a stream whose state is kept every few
  // MiB, the points its chunks can later be expanded from in parallel.
  const ZlibReader* walked = nullptr;
  if (e->uncompressedSize > kHeldSegmentSize && KindOf(segmentCompressor.id) == CompressorKind::kZlib) {
    auto zlib = std::make_unique<ZlibReader>(ReaderName(e->index, e->tag), source_,
                                             header_.dataStart + static_cast<uint32_t>(e->offset), e->compressedSize,
                                             e->uncompressedSize);
    walked = zlib.get();
    segment = std::move(zlib);
  } else if (Status s = OpenStored(*e, &segment); !s) {
    return s;
  }
  std::vector<SegmentCursor::Point> points;
  // Points at least kSegmentPart apart, and at most kMaxSegmentPoints of
  // them (each holds an inflate state and its window): a part a job
  // expands is bounded by the spacing and one step of the walk, however
  // large the segment or a chunk in it.
  const uint64_t spacing = std::max<uint64_t>(kSegmentPart, e->uncompressedSize / kMaxSegmentPoints);
  const auto keepPoint = [&] {
    if (walked == nullptr || walked->position() >= e->uncompressedSize) return;
    if (!points.empty() && walked->position() < points.back().at + spacing) return;
    std::unique_ptr<InflateStream> copy = walked->stream().Copy(true);
    if (copy != nullptr) points.push_back({walked->position(), std::move(copy)});
  };
  keepPoint();
  if (e->uncompressedSize <= kHeldSegmentSize) {
    // Held whole, so the walk and every chunk in it cost one expansion.
    std::vector<uint8_t> bytes;
    const Compressor& compressor = compressors_[static_cast<size_t>(e->compressorIndex)];
    if (Status s = ExpandWhole(*source_, header_.dataStart, *e, compressor, &bytes); !s) return s;
    if (bytes.empty()) {
      if (Status s = ReadToEnd(*segment, &bytes); !s) return s;
    }
    heldSegment_ = std::make_shared<hostkit::MemorySource>(std::move(bytes));
    segment = std::make_unique<StoredReader>(name, heldSegment_, 0, e->uncompressedSize);
  }
  WalkReader r(*segment);
  std::vector<uint8_t> kept;
  while (!r.atEnd()) {
    const uint64_t at = r.position();
    uint32_t raw = 0;
    const auto next = [&r](uint8_t* b) { return r.Byte(b); };
    if (Status s = DecodeVarInt("index", at, next, &raw); !s) {
      return !r.status() ? r.status() : s.In(name + ": walk at byte " + N(at));
    }
    const auto index = static_cast<int32_t>(raw);
    const MapEntry* entry = Find(index);
    const auto where = [&] { return name + ": walk at byte " + N(at) + ": "; };
    if (entry == nullptr) return Status::BadData(where() + "chunk " + std::to_string(index) + " is not in the map");
    if (entry->offset != -1) {
      return Status::BadData(where() + ChunkName(index, entry->tag) + " is placed in the data area by the map");
    }
    if (entry->uncompressedSize > r.remaining()) {
      return Status::BadData(where() + ChunkName(index, entry->tag) + ": its " + N(entry->uncompressedSize) +
                             " bytes run past the segment's end (" + N(r.remaining()) + " left)");
    }
    held_.push_back(HeldChunk{index, static_cast<uint32_t>(r.position()), entry->uncompressedSize});
    if (heldSegment_ == nullptr && IsStructure(entry->tag) &&
        kept.size() + entry->uncompressedSize <= kKeptStructures) {
      keptAt_.emplace_back(index, static_cast<uint32_t>(kept.size()));
      // Grown by doubling, never past what may be kept.
      if (const uint64_t need = kept.size() + entry->uncompressedSize; need > kept.capacity()) {
        kept.reserve(
            static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(need, 2 * kept.capacity()), kKeptStructures)));
      }
      if (Status s = r.Take(entry->uncompressedSize, &kept); !s) return s;
      keepPoint();
      continue;
    }
    // In steps, so that a large chunk has points inside it too.
    for (uint64_t left = entry->uncompressedSize; left > 0;) {
      const uint64_t step = std::min(left, spacing);
      if (Status s = r.Skip(step); !s) return s;
      left -= step;
      keepPoint();
    }
    keepPoint();
  }
  if (Status s = segment->Finish(); !s) return s;
  // Sorted for lookups; the walk's own order is by tag, not by index.
  std::sort(held_.begin(), held_.end(), [](const HeldChunk& a, const HeldChunk& b) { return a.index < b.index; });
  for (size_t i = 1; i < held_.size(); ++i) {
    if (held_[i - 1].index == held_[i].index) {
      return Status::BadData(name + ": " + ChunkName(held_[i].index, Find(held_[i].index)->tag) +
                             " appears twice in the walk");
    }
  }
  held_.shrink_to_fit();  // kept for the container's life
  if (heldSegment_ != nullptr) return Status::Ok();
  std::sort(keptAt_.begin(), keptAt_.end());
  kept_ = std::make_shared<hostkit::MemorySource>(std::move(kept));
  // The cursor keeps what it reads from, so chunk readers outlive a move or
  // the end of the container.
  cursor_ = std::make_shared<SegmentCursor>(
      [source = source_, start = header_.dataStart, entry = *e,
       compressor = compressors_[static_cast<size_t>(e->compressorIndex)]](std::unique_ptr<ChunkReader>* reader) {
        return OpenInDataArea(source, start, entry, compressor, reader);
      },
      e->uncompressedSize, source_, std::move(points));
  return Status::Ok();
}

bool Container::ExpandSegmentAhead(hostkit::Pipeline* pipeline) {
  // The points come from the walk, made here if not yet.
  if (pipeline != nullptr) (void)LoadSegment();
  return cursor_ != nullptr && cursor_->ExpandAhead(pipeline);
}

Status Container::Segment(const std::vector<uint8_t>** bytes) {
  *bytes = nullptr;
  if (Status s = LoadSegment(); !s) return s;
  if (heldSegment_ != nullptr) {
    *bytes = &heldSegment_->bytes();
    return Status::Ok();
  }
  if (!segmentHeld_ && Find(kSegmentIndex) != nullptr) {
    std::unique_ptr<ChunkReader> reader;
    Status s = OpenStored(*Find(kSegmentIndex), &reader);
    if (s) s = ReadToEnd(*reader, &segment_);
    if (!s) return s;
  }
  segmentHeld_ = true;
  *bytes = &segment_;
  return Status::Ok();
}

Status Container::Locate(int32_t index, Placement* placement) {
  const MapEntry* e = Find(index);
  if (e == nullptr) return Status::BadParameter("chunk " + std::to_string(index) + ": not listed in the map");
  if (e->offset >= 0) {
    *placement = Placement::kDataArea;
    return Status::Ok();
  }
  if (Status s = LoadSegment(); !s) return s;
  if (FindHeld(index) != nullptr) {
    *placement = Placement::kSegment;
    return Status::Ok();
  }
  if (e->compressedSize != 0) {
    return Status::BadData(ChunkName(index, e->tag) + ": the map places " + N(e->compressedSize) +
                           " bytes in the initial load segment, which does not hold it");
  }
  *placement = Placement::kNotWritten;
  return Status::Ok();
}

bool Container::HeldInSegment(int32_t index, std::span<const uint8_t>* bytes) {
  if (!LoadSegment()) return false;
  const HeldChunk* p = FindHeld(index);
  if (p == nullptr) return false;
  uint32_t at = 0;
  if (heldSegment_ != nullptr) {
    at = p->offset;
  } else if (!FindKept(index, &at)) {
    return false;
  }
  const std::vector<uint8_t>& from = heldSegment_ != nullptr ? heldSegment_->bytes() : kept_->bytes();
  *bytes = std::span<const uint8_t>(from).subspan(at, p->length);
  return true;
}

Status Container::OpenChunk(int32_t index, std::unique_ptr<ChunkReader>* reader, Placement* placement) {
  reader->reset();
  Placement where{};
  if (Status s = Locate(index, &where); !s) return s;
  if (placement != nullptr) *placement = where;
  const MapEntry& e = *Find(index);
  switch (where) {
    case Placement::kDataArea:
      return OpenStored(e, reader);
    case Placement::kSegment: {
      const HeldChunk* p = FindHeld(index);
      uint32_t at = 0;
      if (heldSegment_ != nullptr) {
        *reader = std::make_unique<StoredReader>(ReaderName(index, e.tag), heldSegment_, p->offset, p->length);
      } else if (FindKept(index, &at)) {
        *reader = std::make_unique<StoredReader>(ReaderName(index, e.tag), kept_, at, p->length);
      } else {
        *reader = std::make_unique<PieceReader>(ReaderName(index, e.tag), cursor_, p->offset, p->length);
      }
      return Status::Ok();
    }
    case Placement::kNotWritten:
      *reader = std::make_unique<StoredReader>(ReaderName(index, e.tag), source_, 0, 0);
      return Status::Ok();
  }
  return Status::Ok();
}

Status Container::ExpandChunk(int32_t index, std::vector<uint8_t>* bytes, Placement* placement) {
  bytes->clear();
  std::unique_ptr<ChunkReader> reader;
  if (Status s = OpenChunk(index, &reader, placement); !s) return s;
  return ReadToEnd(*reader, bytes);
}

std::vector<int32_t> Container::ReadOrder() {
  std::vector<int32_t> order;
  order.reserve(entries_.size());
  if (LoadSegment()) {
    std::vector<HeldChunk> walk = held_;
    std::sort(walk.begin(), walk.end(), [](const HeldChunk& a, const HeldChunk& b) { return a.offset < b.offset; });
    for (const HeldChunk& p : walk) order.push_back(p.index);
  }
  // Both ascending by index: one pass over each.
  auto held = held_.begin();
  for (const MapEntry& e : entries_) {
    while (held != held_.end() && held->index < e.index) ++held;
    if (held == held_.end() || held->index != e.index) order.push_back(e.index);
  }
  return order;
}

}  // namespace container
