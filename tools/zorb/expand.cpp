// zorb expand CONTAINER -o MOVIE: a movie file rebuilt from a container. The
// chunks come back at their indices under the tags they are stored under;
// key table entries (and, for a cast library, cast list entries) of chunks
// the container does not hold are left out, so the file passes the reader's
// checks and compresses again.
#include <cstdio>
#include <set>

#include "cli_support.h"
#include "container/chunk_source.h"
#include "container/container.h"
#include "hostkit/movie/movie_file.h"
#include "output_file.h"

namespace zorb::cli {

namespace {

// The tags whose chunks the movie model reads whole.
bool ReadWhole(tav::Tag tag) {
  for (const tav::Tag t : {hostkit::kTagConfig, hostkit::kTagCastList, hostkit::kTagCastSlots,
                           hostkit::kTagMemberRecord, hostkit::kTagKeyTable, hostkit::kTagScoreOrder}) {
    if (t == tag) return true;
  }
  return false;
}

// Why the first chunk source that failed did, "" when none did.
std::string SourceError(const std::vector<std::shared_ptr<container::ExpandedChunkSource>>& sources) {
  for (const auto& source : sources) {
    if (!source->lastError().empty()) return source->lastError();
  }
  return "";
}

// The key table with only the entries whose chunk is held.
bool FilterKeyTable(hostkit::ByteOrder order, const std::set<int32_t>& held, std::vector<uint8_t>* bytes,
                    std::string* problem) {
  std::vector<hostkit::KeyEntry> entries;
  if (!hostkit::DecodeKeyTable(order, *bytes, &entries, problem)) return false;
  std::erase_if(entries, [&](const hostkit::KeyEntry& e) { return !held.contains(e.child); });
  *bytes = hostkit::EncodeKeyTable(order, entries);
  return true;
}

// The cast list with only the libraries whose "CAS*" is held.
bool FilterCastList(hostkit::ByteOrder order, const std::set<int32_t>& held, std::vector<uint8_t>* bytes,
                    std::string* problem) {
  std::vector<hostkit::CastLibEntry> libs;
  if (!hostkit::DecodeCastList(order, *bytes, &libs, problem)) return false;
  std::erase_if(libs, [&](const hostkit::CastLibEntry& l) { return !held.contains(l.slotsIndex); });
  *bytes = hostkit::EncodeCastList(order, libs);
  return true;
}

int RunExpand(const std::string& input, const std::string& output, const CommonOptions& common) {
  const char* command = "expand";
  auto opened = std::make_shared<container::Container>();
  if (const container::Status s = container::Container::OpenFile(input, opened.get()); !s.ok()) {
    Fail(command, input + ": " + s.message);
  }
  container::Container& c = *opened;
  const hostkit::ByteOrder order = c.header().bigEndian ? hostkit::ByteOrder::kBig : hostkit::ByteOrder::kLittle;

  // Which chunks the container holds: every listed index from 3 on with
  // bytes (the initial load segment's own entry, 2, is no chunk).
  std::set<int32_t> held;
  int32_t last = 2;
  for (const container::MapEntry& e : c.entries()) {
    if (e.index < 3) continue;
    container::Placement placement;
    if (const container::Status s = c.Locate(e.index, &placement); !s.ok()) Fail(command, input + ": " + s.message);
    if (placement == container::Placement::kNotWritten) continue;
    if (ReadWhole(e.tag) && e.uncompressedSize > container::kMaxStructureSize) {
      Fail(command, input + ": " + container::ChunkName(e.index, e.tag) + ": " + std::to_string(e.uncompressedSize) +
                        " bytes, more than the " + std::to_string(container::kMaxStructureSize) +
                        " a structure read whole may have");
    }
    held.insert(e.index);
    last = std::max(last, e.index);
  }
  std::vector<hostkit::Chunk> movieChunks(size_t(last) + 1);
  movieChunks[0] = hostkit::Chunk::Of(hostkit::kTagFileHeader, std::vector<uint8_t>{});
  movieChunks[1] = hostkit::Chunk::Of(hostkit::kTagIndexMap, std::vector<uint8_t>{});
  movieChunks[2] = hostkit::Chunk::Of(hostkit::kTagMemoryMap, std::vector<uint8_t>{});
  std::vector<std::shared_ptr<container::ExpandedChunkSource>> sources;
  for (int32_t index : held) {
    const container::MapEntry& e = *c.Find(index);
    std::string problem;
    if (e.tag == hostkit::kTagKeyTable || e.tag == hostkit::kTagCastList) {
      // Small tables, rewritten without what the container lacks.
      std::vector<uint8_t> bytes;
      if (const container::Status s = c.ExpandChunk(index, &bytes); !s.ok()) Fail(command, input + ": " + s.message);
      const bool ok = e.tag == hostkit::kTagKeyTable ? FilterKeyTable(order, held, &bytes, &problem)
                                                     : FilterCastList(order, held, &bytes, &problem);
      if (!ok) Fail(command, input + ": " + container::ChunkName(index, e.tag) + ": " + problem);
      movieChunks[size_t(index)] = hostkit::Chunk::Of(e.tag, std::move(bytes));
    } else {
      sources.push_back(std::make_shared<container::ExpandedChunkSource>(opened, index, e.uncompressedSize));
      movieChunks[size_t(index)] = hostkit::Chunk::Of(e.tag, sources.back());
    }
  }
  std::string error;
  if (const tav::Result r = hostkit::LayOutMovieFile(order, &movieChunks, &error); r != tav::kOk) {
    Fail(command, input + ": " + error);
  }
  std::shared_ptr<const hostkit::Movie> movie;
  if (const tav::Result r = hostkit::Movie::FromChunks(order, std::move(movieChunks), &movie, &error); r != tav::kOk) {
    const std::string why = SourceError(sources);
    Fail(command, input + ": " + (why.empty() ? "the chunks it holds make no movie: " + error : why));
  }
  TempOutput out(output, common.force, input);
  if (!out.ok()) Fail(command, out.error());
  if (const tav::Result r = hostkit::WriteMovieFile(*movie, out.path(), &error); r != tav::kOk) {
    const std::string why = SourceError(sources);
    Fail(command, why.empty() ? error : input + ": " + why);
  }
  if (!out.Commit()) Fail(command, out.error());
  if (!common.quiet) std::fprintf(stderr, "%s: %zu chunks\n", output.c_str(), held.size());
  return 0;
}

}  // namespace

void SetupExpand(CLI::App& app, CommonOptions& common) {
  auto input = std::make_shared<std::string>();
  auto output = std::make_shared<std::string>();
  CLI::App* sub = app.add_subcommand("expand", "rebuild a movie file from a container");
  sub->add_option("CONTAINER", *input, "the container")->required()->check(CLI::ExistingFile);
  sub->add_option("-o,--output", *output, "the movie file to write")->required();
  sub->add_flag("-f,--force", common.force, "overwrite an existing output");
  sub->add_flag("-q,--quiet", common.quiet, "print nothing but errors");
  sub->callback([input, output, &common]() { RunExpand(*input, *output, common); });
}

}  // namespace zorb::cli
