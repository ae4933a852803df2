#include "container/integrity.h"

#include <algorithm>
#include <set>

#include "container/jpeg_check.h"
#include "container/rebuild.h"
#include "container/wire.h"

namespace container {

namespace {

constexpr tav::Tag kTagMedia = tav::MakeTag("ediM");
constexpr const char* kJpegFormat = "kTavCfFormat_JPEG";

std::string N(uint64_t v) { return std::to_string(v); }

// The chunks of the data area in file order must follow each other with no
// byte between or shared: the writer leaves no gap. (Open has refused a
// chunk past the data area's end.)
void CheckCoverage(const Container& c, IntegrityReport* report) {
  std::vector<const MapEntry*> stored;
  for (const MapEntry& e : c.entries()) {
    if (e.offset >= 0 && e.compressedSize > 0) stored.push_back(&e);
  }
  std::sort(stored.begin(), stored.end(), [](const MapEntry* a, const MapEntry* b) {
    return a->offset != b->offset ? a->offset < b->offset : a->index < b->index;
  });
  const uint64_t start = c.header().dataStart;
  const uint64_t dataSize = c.size() - start;
  uint64_t covered = 0;  // the data area up to here belongs to a chunk
  const MapEntry* last = nullptr;
  for (const MapEntry* e : stored) {
    const auto offset = static_cast<uint64_t>(e->offset);
    const uint64_t end = offset + e->compressedSize;
    if (offset > covered) {
      report->problems.push_back(
          "data area: " + N(offset - covered) + " bytes at " + N(start + covered) +
          (last == nullptr ? ", before " : ", between " + ChunkName(last->index, last->tag) + " and ") +
          ChunkName(e->index, e->tag) + ", belong to no chunk");
    } else if (offset < covered) {
      report->problems.push_back(ChunkName(e->index, e->tag) + ": its bytes " + N(start + offset) + " to " +
                                 N(start + std::min(end, covered) - 1) + " are also " +
                                 ChunkName(last->index, last->tag) + "'s");
    }
    if (end > covered) {
      covered = end;
      last = e;
    }
  }
  if (covered < dataSize) {
    report->problems.push_back("data area: " + N(dataSize - covered) + " bytes at " + N(start + covered) +
                               (last == nullptr ? "" : ", after " + ChunkName(last->index, last->tag)) +
                               ", belong to no chunk");
  }
}

// Reads a chunk to its end, decoding it on the way when it holds a JPEG.
// `decodedJpeg` says whether it did. `mustBeJpeg`: its member's record says
// it is one.
Status ReadChunk(const MapEntry& e, ChunkReader& reader, std::vector<uint8_t>& block, bool mustBeJpeg,
                 bool* decodedJpeg) {
  *decodedJpeg = false;
  const auto n = static_cast<size_t>(std::min<uint64_t>(reader.size(), block.size()));
  if (Status s = reader.Read(block.data(), n); !s) return s;
  const std::span<const uint8_t> head(block.data(), n);
  if (mustBeJpeg && !LooksLikeJpeg(head)) {
    return Status::BadData(ChunkName(e.index, e.tag) + ": its member's record says \"" + kJpegFormat +
                           "\", but its bytes do not begin a JPEG");
  }
  if (e.tag == kTagMedia && LooksLikeJpeg(head)) {
    *decodedJpeg = true;
    return CheckJpeg(reader, head, ChunkName(e.index, e.tag));
  }
  return reader.Finish();
}

// The chunks owned by members whose record says JPEG and stored as "ediM",
// ascending: each must hold a JPEG.
std::vector<int32_t> JpegChunks(const hostkit::Movie& movie) {
  std::vector<int32_t> indices;
  for (const hostkit::Member& m : movie.members()) {
    const hostkit::Property* format = hostkit::FindProperty(m.properties, "mediaFormat");
    if (format == nullptr || format->kind != hostkit::PropertyKind::kSymbol || format->text != kJpegFormat) continue;
    for (const hostkit::KeyEntry& k : m.chunks) {
      const hostkit::Chunk* chunk = movie.ChunkAt(k.child);
      if (chunk != nullptr && chunk->tag == kTagMedia) indices.push_back(k.child);
    }
  }
  std::sort(indices.begin(), indices.end());
  return indices;
}

}  // namespace

void AddFixedFieldProblems(const Container& c, std::vector<std::string>* problems) {
  const MapEntry* segment = c.Find(kSegmentIndex);
  if (segment == nullptr) {
    problems->push_back("ABMP: no entry 2, which holds the initial load segment \"ILS \"");
  } else if (segment->tag != kTagSegment || segment->offset != 0) {
    problems->push_back("ABMP: " + ChunkName(segment->index, segment->tag) + " at offset " +
                        std::to_string(segment->offset) +
                        ": entry 2 must be the initial load segment \"ILS \" at offset 0 of the data area");
  }
  for (const MapEntry& e : c.entries()) {
    if (e.offset == -1 && e.compressorIndex != 0) {
      problems->push_back("ABMP: " + ChunkName(e.index, e.tag) + ": compressor index " +
                          std::to_string(e.compressorIndex) + ", but it has no bytes of its own in the data area " +
                          "(its index must be 0)");
    }
  }
}

IntegrityReport CheckContainer(Container& c) {
  IntegrityReport report;
  CheckCoverage(c, &report);
  AddFixedFieldProblems(c, &report.problems);
  // A damaged initial load segment fails every chunk inside it the same
  // way: the line is given once.
  std::set<std::string> seen(report.problems.begin(), report.problems.end());
  const auto line = [&](const Status& s) {
    if (seen.insert(s.message).second) report.problems.push_back(s.message);
  };
  const auto problem = [&](const Status& s) {
    ++report.damaged;
    line(s);
  };
  // The segment's walk reads it to its end once, whether or not the map
  // places any chunk in it; entry 2 is then not read again.
  const Status walked = c.CheckSegment();
  if (!walked) line(walked);
  // What expand asks of the structures; the chunks' own damage, which it
  // would meet too, is named below, once.
  std::vector<int32_t> jpegs;
  std::unique_ptr<MoviePlan> plan;
  if (const Status s = MoviePlan::Make(c, &plan, [&](const hostkit::Movie& m) { jpegs = JpegChunks(m); }); !s) {
    line(s);
  }
  const MapEntry* segment = c.Find(kSegmentIndex);
  std::vector<uint8_t> block(kBlockSize);
  for (const int32_t index : c.ReadOrder()) {
    const MapEntry& e = *c.Find(index);
    ++report.chunks;
    if (index == kSegmentIndex && e.tag == kTagSegment && e.offset >= 0) {
      if (walked) {
        ++report.checked;
      } else {
        ++report.damaged;
      }
      continue;
    }
    std::unique_ptr<ChunkReader> reader;
    Placement where{};
    if (Status s = c.OpenChunk(index, &reader, &where); !s) {
      problem(s);
      continue;
    }
    if (where == Placement::kNotWritten) {
      ++report.notWritten;
      continue;
    }
    // A chunk of the segment is covered by the segment's own compression.
    const MapEntry& holder = where == Placement::kSegment ? *segment : e;
    const CompressorKind kind = KindOf(c.compressors()[static_cast<size_t>(holder.compressorIndex)].id);
    bool decodedJpeg = false;
    const bool mustBeJpeg = std::binary_search(jpegs.begin(), jpegs.end(), index);
    if (Status s = ReadChunk(e, *reader, block, mustBeJpeg, &decodedJpeg); !s) {
      if (s.code != tav::kErrOutOfMemory) {
        problem(s);
        continue;
      }
      // Too large to decode here, but nothing wrong was found.
      report.unchecked.push_back(s.message);
      continue;
    }
    // A chunk of no bytes has nothing a checksum could cover.
    if (kind == CompressorKind::kStored && reader->size() != 0) {
      report.unchecked.push_back(ChunkName(e.index, e.tag) + ": stored as is, without a checksum: its " +
                                 N(reader->size()) + " bytes cannot be checked" +
                                 (decodedJpeg ? " (they decode as a JPEG)" : ""));
    } else {
      ++report.checked;
    }
  }
  return report;
}

IntegrityReport CheckPackage(Package& p) {
  IntegrityReport report;
  const PackageHeader& h = p.header();
  const auto drop = [](const uint8_t*, size_t) { return Status::Ok(); };
  for (int which = 1; which <= 2; ++which) {
    if ((which == 1 ? h.packedSize1 : h.packedSize2) == 0) continue;
    ++report.chunks;
    if (Status s = p.ReadInput(which, drop); !s) {
      ++report.damaged;
      report.problems.push_back(s.message);
    } else {
      ++report.checked;
    }
  }
  return report;
}

}  // namespace container
