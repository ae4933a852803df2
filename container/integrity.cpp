#include "container/integrity.h"

#include <algorithm>
#include <set>

#include "container/jpeg_check.h"
#include "container/wire.h"

namespace container {

namespace {

constexpr tav::Tag kTagMedia = tav::MakeTag("ediM");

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
// `decodedJpeg` says whether it did.
Status ReadChunk(const MapEntry& e, ChunkReader& reader, std::vector<uint8_t>& block, bool* decodedJpeg) {
  *decodedJpeg = false;
  const auto n = static_cast<size_t>(std::min<uint64_t>(reader.size(), block.size()));
  if (Status s = reader.Read(block.data(), n); !s) return s;
  const std::span<const uint8_t> head(block.data(), n);
  if (e.tag == kTagMedia && LooksLikeJpeg(head)) {
    *decodedJpeg = true;
    return CheckJpeg(reader, head, ChunkName(e.index, e.tag));
  }
  return reader.Finish();
}

}  // namespace

IntegrityReport CheckContainer(Container& c) {
  IntegrityReport report;
  CheckCoverage(c, &report);
  // A damaged initial load segment fails every chunk inside it the same
  // way: the line is given once.
  std::set<std::string> seen(report.problems.begin(), report.problems.end());
  const auto problem = [&](const Status& s) {
    ++report.damaged;
    if (seen.insert(s.message).second) report.problems.push_back(s.message);
  };
  const MapEntry* segment = c.Find(kSegmentIndex);
  std::vector<uint8_t> block(kBlockSize);
  for (const int32_t index : c.ReadOrder()) {
    const MapEntry& e = *c.Find(index);
    ++report.chunks;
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
    if (Status s = ReadChunk(e, *reader, block, &decodedJpeg); !s) {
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
