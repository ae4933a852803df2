// The reader of a compressed movie container, as the module writes it:
//
//   "RIFX" (big-endian) or "XFIR" (little-endian), length, form type
//   "FGDM" (movie) or "FGDC" (cast library);
//   sections "Fver", "Fcdr", "ABMP", "FGEI", each tag, variable-length
//   body length, body;
//   the data area, right after "FGEI": the initial load segment (map entry
//   2), then every other written chunk, each compressed on its own.
//
// Open reads the header, the compressor table and the map and checks every
// length and offset in them against the bytes there are; chunks are read and
// expanded one at a time when asked for, front to back a step at a time through a
// ChunkReader, so no chunk has to be held whole. Nothing a damaged container
// says is trusted for an allocation: a claimed size is first checked against
// the bytes that could hold it, and output grows only as the bytes arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "container/status.h"
#include "hostkit/files/byte_source.h"
#include "module/host/tav_types.h"

namespace hostkit {
class Pipeline;
}

namespace container {

inline constexpr tav::Tag kFormMovie = tav::MakeTag("FGDM");
inline constexpr tav::Tag kFormCastLibrary = tav::MakeTag("FGDC");
inline constexpr tav::Tag kTagSegment = tav::MakeTag("ILS ");
inline constexpr uint32_t kFormatVersion = 0x501;
// The map index of the initial load segment.
inline constexpr int32_t kSegmentIndex = 2;
// The expanded bytes of the initial load segment held ahead of its readers
// at most, when it is expanded ahead.
inline constexpr uint64_t kSegmentAhead = 8u << 20;
// The structures that a movie's host reads whole (configuration, cast lists
// and slots, member records, key table, score order) are taken from a
// container only up to this size: the expanded bytes of a chunk are
// otherwise read a step at a time, and a key table this large would list 1.4
// million chunks.
inline constexpr uint32_t kMaxStructureSize = 16u << 20;
// The bytes of structures the walk of a segment read through a cursor
// keeps at most; those past it are read again from the segment.
inline constexpr uint64_t kKeptStructures = 8u << 20;

// One header section as found in the file.
struct SectionInfo {
  tav::Tag tag = 0;
  uint64_t offset = 0;      // of its tag, from the container's first byte
  uint64_t bodyOffset = 0;  // of its body
  uint32_t length = 0;      // of its body
};

struct Header {
  bool bigEndian = true;
  uint32_t length = 0;  // the outer length field: the container's size - 8
  tav::Tag formType = 0;
  // "Fver"
  uint32_t formatVersion = 0;
  uint32_t sourceVersionA = 0;
  uint32_t sourceVersionB = 0;
  std::string versionText;
  // "ABMP"
  int32_t mapCompressorIndex = -1;
  uint32_t mapBodyLength = 0;  // expanded
  int32_t lastIndex = -1;      // the highest index listed, -1 for none
  // Where the chunk offsets of the map count from.
  uint64_t dataStart = 0;
};

struct Compressor {
  tav::TavId id{};
  std::string name;
};

// What a compressor identifier means to this reader.
enum class CompressorKind {
  kStored,   // the null compressor: bytes as stored
  kZlib,     // the standard or the default general compressor: a zlib stream
  kUnknown,  // nothing this reader can expand
};
CompressorKind KindOf(const tav::TavId& id);

struct MapEntry {
  int32_t index = 0;
  int32_t offset = -1;  // from the data start; -1: in the segment, or not written
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
  int32_t compressorIndex = -1;  // in compressors(); -1 for none
  tav::Tag tag = 0;
};

enum class Placement {
  kDataArea,    // compressed on its own in the data area
  kSegment,     // inside the initial load segment
  kNotWritten,  // listed, but no bytes were written for it
};
const char* PlacementName(Placement placement);

// The expanded bytes of one listed chunk, read front to back in reads of
// any size. Made by Container::OpenChunk; it keeps what it reads from alive,
// so it may outlive its container. Not for concurrent use with other readers
// of the same container's initial load segment.
class SegmentCursor;

// A chunk reader's name for its messages: given, or made from the chunk's
// index and tag only once a message needs it (most readers never fail, and
// there may be a great many of them).
class ReaderName {
 public:
  ReaderName(std::string name) : name_(std::move(name)), made_(true) {}  // NOLINT: any name will do
  ReaderName(const char* name) : ReaderName(std::string(name)) {}        // NOLINT
  ReaderName(int32_t index, tav::Tag tag) : index_(index), tag_(tag) {}
  // ChunkName(index, tag) when not given.
  const std::string& get();

 private:
  std::string name_;
  int32_t index_ = 0;
  tav::Tag tag_ = 0;
  bool made_ = false;
};

class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // The expanded size the map records.
  uint64_t size() const { return size_; }
  uint64_t position() const { return position_; }
  // Copies the next `n` bytes to `dest`; kErrBadParameter when they would
  // pass size(). The read that reaches size() checks that the chunk ends
  // there. Failures name the chunk ("chunk 17 (\"BITD\"): ...") and stick.
  Status Read(uint8_t* dest, size_t n);
  // Reads and drops the next `n` bytes.
  Status Skip(uint64_t n);
  // Reads and drops what is left, so the chunk is checked to its end.
  Status Finish();
  // All size() bytes, checked, when the reader holds them whole in memory
  // (a chunk expanded ahead on a worker), else null: a caller may use them
  // in place of reading. Valid as long as the reader.
  virtual const uint8_t* held() const { return nullptr; }
  // Where the chunk's bytes first differ from the bytes a read-ahead was
  // asked to compare them with (their common length when one begins the
  // other); false when they were not compared, for whatever reason.
  virtual bool Compared(uint64_t* firstDifference) const {
    (void)firstDifference;
    return false;
  }

 protected:
  ChunkReader(ReaderName name, uint64_t size) : name_(std::move(name)), size_(size) {}
  // The `n` bytes at `at`, which is always position(): readers go forward.
  virtual Status ReadAt(uint64_t at, uint8_t* dest, size_t n) = 0;
  // Checks, once every byte was read, that nothing follows them.
  virtual Status CheckEnd() { return Status::Ok(); }

 private:
  ReaderName name_;
  uint64_t size_;
  uint64_t position_ = 0;
  Status status_;
};

class Container {
 public:
  Container() = default;
  Container(Container&&) noexcept;
  Container& operator=(Container&&) noexcept;
  ~Container();

  // Reads and checks the header, the compressor table and the map from the
  // whole of `source`, which the container keeps. On failure *out is left
  // empty and the status names the section and what is wrong.
  static Status Open(std::shared_ptr<hostkit::ByteSource> source, Container* out);
  static Status OpenFile(const std::string& path, Container* out);
  static Status OpenBytes(std::vector<uint8_t> bytes, Container* out);

  const Header& header() const { return header_; }
  bool isCastLibrary() const { return header_.formType == kFormCastLibrary; }
  uint64_t size() const;
  // What the container is read from, shared.
  const std::shared_ptr<hostkit::ByteSource>& source() const { return source_; }
  // "Fver", "Fcdr", "ABMP", "FGEI", in file order.
  const std::vector<SectionInfo>& sections() const { return sections_; }
  const std::vector<Compressor>& compressors() const { return compressors_; }
  // Ascending by index.
  const std::vector<MapEntry>& entries() const { return entries_; }
  // The entry of a chunk index, or null when the map does not list it.
  const MapEntry* Find(int32_t index) const;

  // Where a listed chunk's bytes are. For an entry with offset -1 this needs
  // the initial load segment, which is expanded (once) and walked.
  Status Locate(int32_t index, Placement* placement);
  // A reader of the chunk's expanded bytes. A chunk that was not written
  // gives a reader of no bytes and kNotWritten; an index the map does not
  // list is kErrBadParameter. Failures name the chunk ("chunk 17
  // (\"BITD\"): ..."); *reader is null after one.
  Status OpenChunk(int32_t index, std::unique_ptr<ChunkReader>* reader, Placement* placement = nullptr);
  // The chunk's bytes, expanded whole: for chunks known to be small, and for
  // tests. Failures as OpenChunk's and its reader's; `bytes` is empty after
  // one.
  Status ExpandChunk(int32_t index, std::vector<uint8_t>* bytes, Placement* placement = nullptr);
  // The listed indices in the order that reads each chunk's bytes once,
  // front to back: the chunks of the initial load segment in its order, then
  // the rest ascending. Reading chunks in this order costs one pass over the
  // segment; reading them in another may expand the segment again from its
  // start for each chunk. (Ascending when the segment cannot be walked.)
  std::vector<int32_t> ReadOrder();
  // A view of a chunk of the initial load segment, when the container holds
  // the segment whole (up to a few tens of MiB) or, for a larger one, the
  // chunk is a structure its walk kept (up to kKeptStructures of them);
  // false when it does not, or does not hold the chunk there. Valid as long
  // as the container.
  bool HeldInSegment(int32_t index, std::span<const uint8_t>* bytes);
  // The walk of the initial load segment, made once (expanding it a step at a time,
  // never holding more than a few tens of MiB of it): Ok when map entry 2
  // holds a segment whose index and bytes pairs fill it exactly, naming
  // only chunks the map places there; Ok too when the map has no entry 2.
  Status CheckSegment() { return LoadSegment(); }
  // The initial load segment as expanded from map entry 2, after its walk
  // has been checked, expanded whole on the first call; the pointer stays
  // valid as long as the container.
  Status Segment(const std::vector<uint8_t>** bytes);
  // From now on the chunks of a segment that is walked and not held are
  // expanded ahead, a few MiB at a time from the points its walk kept, by
  // jobs of `pipeline` (which must outlive every reader of them): a few
  // such parts in flight at once, so the bytes held stay within about
  // kSegmentAhead. A part whose job failed, and every read behind the parts,
  // is read as without it, from one expansion going forward. True when
  // the segment is to be expanded ahead (it is walked and not held, and
  // the pipeline has workers).
  bool ExpandSegmentAhead(hostkit::Pipeline* pipeline);

 private:
  // A chunk held in the initial load segment.
  struct HeldChunk {
    int32_t index;
    uint32_t offset;  // in the segment
    uint32_t length;
  };
  Status ReadHeader();
  Status ReadSection(uint64_t* position, tav::Tag expected, std::vector<uint8_t>* body);
  Status ReadCompressorTable(std::span<const uint8_t> compressed);
  Status ReadMap(std::span<const uint8_t> body);
  Status ParseMap(ChunkReader& body);
  Status CheckEntry(const MapEntry& entry, uint64_t dataSize) const;
  // A reader of an entry's bytes in the data area.
  Status OpenStored(const MapEntry& entry, std::unique_ptr<ChunkReader>* reader) const;
  Status LoadSegment();
  Status WalkSegment();
  const HeldChunk* FindHeld(int32_t index) const;
  // Where kept_ holds chunk `index`, or false.
  bool FindKept(int32_t index, uint32_t* at) const;

  std::shared_ptr<hostkit::ByteSource> source_;
  Header header_;
  std::vector<SectionInfo> sections_;
  std::vector<Compressor> compressors_;
  std::vector<MapEntry> entries_;
  // The segment's walk, made on first need without holding the segment;
  // its result is kept, so a damaged segment is reported the same way every
  // time.
  bool segmentLoaded_ = false;
  Status segmentStatus_;
  std::vector<HeldChunk> held_;  // ascending by index
  // Where the chunks of the segment are read from, shared with their
  // readers: the segment itself when it is small, else a cursor over it.
  std::shared_ptr<hostkit::MemorySource> heldSegment_;
  std::shared_ptr<SegmentCursor> cursor_;
  // Of a segment read through the cursor: the structures (the chunks read
  // whole: configuration, cast list and slots, member records, key table,
  // score order) as its walk read them, so that taking them costs no pass
  // over the segment; (index, offset in kept_) ascending by index.
  std::shared_ptr<hostkit::MemorySource> kept_;
  std::vector<std::pair<int32_t, uint32_t>> keptAt_;
  // The whole segment, for Segment() alone.
  bool segmentHeld_ = false;
  std::vector<uint8_t> segment_;
};

// chunk 17 ("BITD"), the way messages name a chunk.
std::string ChunkName(int32_t index, tav::Tag tag);

}  // namespace container
