#include "container/integrity.h"

#include <algorithm>
#include <set>

#include "container/chunk_check.h"
#include "container/rebuild.h"
#include "container/wire.h"

namespace container {

namespace {

std::string N(uint64_t v) { return std::to_string(v); }

}  // namespace

IntegrityReport CheckContainer(Container& c) {
  IntegrityReport report;
  AddMapProblems(c, &report.problems);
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
  ChunkCheck check;
  std::unique_ptr<MoviePlan> plan;
  if (const Status s = MoviePlan::Make(c, &plan, [&](const hostkit::Movie& m) { check.Learn(m); }); !s) {
    line(s);
  } else {
    // Media the policy keeps that the container lost: no chunk is read for
    // it below, so it is named here, as expand names it.
    std::vector<std::string> lost;
    if (const Status kept = check.AddKeptMediaProblems(c, &lost); !kept) {
      line(kept);
    }
    for (const std::string& l : lost) problem(Status::BadData(l));
  }
  const MapEntry* segment = c.Find(kSegmentIndex);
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
    if (Status s = check.Read(e, *reader, {}, &decodedJpeg); !s) {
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
