// What `zorb inspect` and `zorb expand` do with a container, over arbitrary
// bytes: open it from a file on disk and from memory (the two must agree),
// place and expand every chunk the map lists, walk the initial load
// segment, check its integrity as `zorb test` does, then rebuild the movie
// file from the chunks it holds through expand's own plan (MoviePlan) and
// verify the container against it as `zorb verify` would. Every failure is a
// status with a message, never a crash or an allocation that the input's
// size does not justify. A movie file the rebuild writes must be one the
// movie reader accepts, holding the container's chunks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/container.h"
#include "container/integrity.h"
#include "container/verify.h"
#include "fuzz_check.h"
#include "fuzz_support.h"
#include "hostkit/id_text.h"
#include "hostkit/movie/movie_file.h"
#include "hostkit/tag_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

void CheckRefusal(const container::Status& s) {
  FUZZ_CHECK(!s.message.empty(), "a refusal without a message");
  FUZZ_CHECK(s.message.find('\n') == std::string::npos, s.message.c_str());
}

// What inspect prints of a container, and every chunk expanded; both
// openings must give the same answers. True when every chunk expanded.
bool Inspect(container::Container& c, container::Container& fromMemory) {
  bool allExpanded = true;
  FUZZ_CHECK(c.size() == fromMemory.size() && c.entries().size() == fromMemory.entries().size(),
             "the file and the bytes open differently");
  std::string text = hostkit::TagText(c.header().formType) + c.header().versionText;
  for (const container::SectionInfo& s : c.sections()) text += hostkit::TagChars(s.tag);
  for (const container::Compressor& k : c.compressors()) text += hostkit::IdText(k.id) + k.name;
  for (const container::MapEntry& e : c.entries()) {
    FUZZ_CHECK(c.Find(e.index) == &e, "an entry cannot be found by its index");
    text += container::ChunkName(e.index, e.tag);
    container::Placement placement = container::Placement::kNotWritten;
    const container::Status located = c.Locate(e.index, &placement);
    if (!located.ok()) {
      CheckRefusal(located);
      allExpanded = false;
      continue;
    }
    text += container::PlacementName(placement);
    Bytes bytes;
    container::Placement expandedAt = container::Placement::kNotWritten;
    const container::Status expanded = c.ExpandChunk(e.index, &bytes, &expandedAt);
    Bytes again;
    const container::Status fromBytes = fromMemory.ExpandChunk(e.index, &again);
    FUZZ_CHECK(expanded.code == fromBytes.code && expanded.message == fromBytes.message && bytes == again,
               "a chunk expands differently from the file and from the bytes");
    if (!expanded.ok()) {
      allExpanded = false;
      CheckRefusal(expanded);
      continue;
    }
    FUZZ_CHECK(expandedAt == placement, "a chunk is expanded from elsewhere than it is placed");
    if (placement == container::Placement::kNotWritten) FUZZ_CHECK(bytes.empty(), "bytes for a chunk not written");
  }
  FUZZ_CHECK(c.Find(-1) == nullptr, "an index below 0 is listed");
  const Bytes* segment = nullptr;
  const container::Status s = c.Segment(&segment);
  if (!s.ok()) CheckRefusal(s);
  FUZZ_CHECK(!text.empty(), "nothing to print");
  return allExpanded;
}

// What `zorb test` does: each problem is one line, the counts add up, and a
// container it calls intact is one whose every chunk expands. True when it
// calls the container intact.
bool Test(container::Container& c, bool allExpanded) {
  const container::IntegrityReport r = container::CheckContainer(c);
  for (const std::string& line : r.problems) {
    FUZZ_CHECK(!line.empty() && line.find('\n') == std::string::npos, line.c_str());
  }
  FUZZ_CHECK(r.checked + r.notWritten + r.unchecked.size() <= r.chunks, "more chunks counted than listed");
  if (r.ok()) FUZZ_CHECK(allExpanded, "zorb test calls intact a container whose chunks do not all expand");
  return r.ok();
}

// What expand writes: a refusal has a message, and comes only for a
// container `zorb test` does not call intact; a written file reads back
// with the chunks the container holds, the two tables rewritten.
void Expand(const std::shared_ptr<container::Container>& c, bool intact) {
  zorb::fuzz::Rebuilt rebuilt;
  std::string error;
  if (const tav::Result r = zorb::fuzz::RebuildMovie(c, &rebuilt, &error); r != tav::kOk) {
    FUZZ_CHECK(!error.empty(), tav::ResultName(r));
    FUZZ_CHECK(!intact, ("zorb test calls intact a container expand refuses: " + error).c_str());
    return;
  }
  zorb::fuzz::MemoryFile out({});
  if (const tav::Result r = hostkit::WriteMovieFile(*rebuilt.movie, out.path(), &error); r != tav::kOk) {
    FUZZ_CHECK(!error.empty(), tav::ResultName(r));
    return;
  }
  std::shared_ptr<const hostkit::Movie> movie;
  const tav::Result read = hostkit::ReadMovieFile(out.path(), &movie, &error);
  FUZZ_CHECK(read == tav::kOk, ("expand wrote a movie file the movie reader refuses: " + error).c_str());
  // What verify does with the container and that movie: every verdict it
  // gives is fine, but it gives one for each chunk or fails with a message.
  std::vector<int32_t> candidates;
  if (!c->isCastLibrary()) candidates.push_back(0);
  if (c->isCastLibrary()) {
    for (const hostkit::CastLib& lib : movie->castLibs()) candidates.push_back(lib.number);
  }
  for (const int32_t castLib : candidates) {
    container::VerifyReport report;
    const container::Status verified = container::Verify(*c, *movie, {.castLibNumber = castLib}, &report);
    if (!verified.ok()) {
      CheckRefusal(verified);
      continue;
    }
    for (const container::ChunkVerdict& v : report.chunks) FUZZ_CHECK(!container::Describe(v).empty(), "no verdict");
  }
  for (const int32_t index : rebuilt.held) {
    const hostkit::Chunk* chunk = movie->ChunkAt(index);
    FUZZ_CHECK(chunk != nullptr, "a chunk the container holds is missing from the movie");
    const container::MapEntry* entry = c->Find(index);
    FUZZ_CHECK(chunk->tag == entry->tag, "a chunk's tag changed");
    if (entry->tag == hostkit::kTagKeyTable || entry->tag == hostkit::kTagCastList) continue;
    Bytes bytes, expanded;
    FUZZ_CHECK(hostkit::ReadWholeChunk(*chunk, &bytes) == tav::kOk, "a chunk of the written movie cannot be read");
    FUZZ_CHECK(c->ExpandChunk(index, &expanded).ok(), "a chunk that was written no longer expands");
    FUZZ_CHECK(bytes == expanded, "a chunk's bytes changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, data + size);
  zorb::fuzz::MemoryFile file(input);
  auto c = std::make_shared<container::Container>();
  const container::Status opened = container::Container::OpenFile(file.path(), c.get());
  container::Container fromMemory;
  const container::Status openedBytes = container::Container::OpenBytes(input, &fromMemory);
  FUZZ_CHECK(opened.code == openedBytes.code && opened.message == openedBytes.message,
             (opened.message + " / " + openedBytes.message).c_str());
  if (!opened.ok()) {
    CheckRefusal(opened);
    FUZZ_CHECK(opened.code == tav::kErrBadData, opened.message.c_str());
    return 0;
  }
  const bool intact = Test(*c, Inspect(*c, fromMemory));
  Expand(c, intact);
  return 0;
}
