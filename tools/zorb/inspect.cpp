// zorb inspect FILE [--json]: what a container, a package or a movie file
// holds: its header, its compressors and its map, or its chunks and members.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli_support.h"
#include "container/container.h"
#include "container/package.h"
#include "hostkit/id_text.h"
#include "hostkit/movie/movie_file.h"
#include "hostkit/tag_text.h"
#include "stream_figures.h"

namespace zorb::cli {

namespace {

using nlohmann::ordered_json;

ordered_json TagJson(tav::Tag tag) { return {{"text", hostkit::TagChars(tag)}, {"number", tag}}; }

// Keys are documented in the README; a value that does not exist (a
// chunk's offset in the segment, the compressor of one stored there) leaves
// its key out rather than standing for "none".
ordered_json ContainerJson(container::Container& c, const std::string& command, const std::string& path) {
  const container::Header& h = c.header();
  ordered_json doc;
  doc["kind"] = "container";
  doc["form"] = c.isCastLibrary() ? "cast library" : "movie";
  doc["formType"] = TagJson(h.formType);
  doc["byteOrder"] = h.bigEndian ? "big" : "little";
  doc["size"] = c.size();
  doc["formatVersion"] = h.formatVersion;
  doc["sourceVersionA"] = h.sourceVersionA;
  doc["sourceVersionB"] = h.sourceVersionB;
  doc["versionText"] = JsonText(h.versionText);
  doc["dataAreaStart"] = h.dataStart;
  for (const container::SectionInfo& s : c.sections()) {
    doc["sections"].push_back({{"tag", TagJson(s.tag)}, {"offsetInFile", s.offset}, {"length", s.length}});
  }
  doc["compressors"] = ordered_json::array();
  for (size_t i = 0; i < c.compressors().size(); ++i) {
    const container::Compressor& k = c.compressors()[i];
    doc["compressors"].push_back({{"index", i}, {"id", hostkit::IdText(k.id)}, {"name", JsonText(k.name)}});
  }
  doc["chunks"] = ordered_json::array();
  ChunkTally tally;
  uint64_t dataAreaBytes = 0;
  for (const container::MapEntry& e : c.entries()) {
    container::Placement placement;
    if (const container::Status s = c.Locate(e.index, &placement); !s.ok()) Fail(command, path + ": " + s.message);
    ordered_json entry = {
        {"index", e.index}, {"tag", TagJson(e.tag)}, {"placement", container::PlacementName(placement)}};
    const bool inDataArea = placement == container::Placement::kDataArea && e.offset >= 0;
    if (inDataArea) entry["offsetInDataArea"] = e.offset;
    entry["compressedSize"] = e.compressedSize;
    entry["uncompressedSize"] = e.uncompressedSize;
    // Only pieces of the data area are compressed on their own.
    if (inDataArea && e.compressorIndex >= 0 && size_t(e.compressorIndex) < c.compressors().size()) {
      const container::Compressor& k = c.compressors()[size_t(e.compressorIndex)];
      entry["compressor"] = {{"index", e.compressorIndex}, {"id", hostkit::IdText(k.id)}, {"name", JsonText(k.name)}};
    }
    if (placement == container::Placement::kDataArea) dataAreaBytes += e.compressedSize;
    // Index 2 holds the initial load segment, not a chunk of the movie.
    if (e.index >= 3 && placement != container::Placement::kNotWritten) {
      ++tally.chunks;
      tally.bytes += e.uncompressedSize;
    }
    doc["chunks"].push_back(entry);
  }
  doc["totals"] = {{"chunks", tally.chunks}, {"bytes", tally.bytes}, {"dataAreaBytes", dataAreaBytes}};
  return doc;
}

void PrintContainer(const ordered_json& doc) {
  std::printf("container (%s), %s-endian, %llu bytes\n", doc["form"].get<std::string>().c_str(),
              doc["byteOrder"].get<std::string>().c_str(),
              static_cast<unsigned long long>(doc["size"].get<uint64_t>()));
  std::printf("made by \"%s\", format version 0x%x\n", doc["versionText"].get<std::string>().c_str(),
              doc["formatVersion"].get<uint32_t>());
  std::printf("compressors:\n");
  for (const auto& k : doc["compressors"]) {
    std::printf("  %zu  %s  %s\n", k["index"].get<size_t>(), k["id"].get<std::string>().c_str(),
                k["name"].get<std::string>().c_str());
  }
  std::printf("chunks (offsets from the data area's start at %llu):\n",
              static_cast<unsigned long long>(doc["dataAreaStart"].get<uint64_t>()));
  std::printf("  index  tag     placement     offset   stored  expanded  compressor\n");
  for (const auto& e : doc["chunks"]) {
    const std::string where = e["placement"] == "initial load segment" ? "segment" : e["placement"].get<std::string>();
    const std::string offset =
        e.contains("offsetInDataArea") ? std::to_string(e["offsetInDataArea"].get<int64_t>()) : "-";
    std::printf("  %5d  %-6s  %-12s %7s %8u  %8u  %s\n", e["index"].get<int32_t>(),
                e["tag"]["text"].get<std::string>().c_str(), where.c_str(), offset.c_str(),
                e["compressedSize"].get<uint32_t>(), e["uncompressedSize"].get<uint32_t>(),
                e.contains("compressor") ? std::to_string(e["compressor"]["index"].get<int32_t>()).c_str() : "-");
  }
  const auto& t = doc["totals"];
  std::printf("%s, stored in %llu bytes of data area\n",
              TallyText({t["chunks"].get<uint64_t>(), t["bytes"].get<uint64_t>()}).c_str(),
              static_cast<unsigned long long>(t["dataAreaBytes"].get<uint64_t>()));
}

ordered_json PackageJson(container::Package& p) {
  const container::PackageHeader& h = p.header();
  ordered_json doc = {
      {"kind", "package"}, {"start", h.riffOffset}, {"formSize", h.formSize}, {"chunkSize", h.chunkSize}};
  doc["inputs"] = ordered_json::array();
  doc["inputs"].push_back({{"number", 1}, {"size", h.inputSize1}, {"packedSize", h.packedSize1}});
  if (p.hasSecondInput()) {
    doc["inputs"].push_back({{"number", 2}, {"size", h.inputSize2}, {"packedSize", h.packedSize2}});
    char tag[17] = {};
    for (int i = 0; i < 8; ++i) std::snprintf(tag + 2 * i, 3, "%02x", h.tag[size_t(i)]);
    doc["tag"] = tag;
  }
  return doc;
}

void PrintPackage(const ordered_json& doc) {
  std::printf("package, starting at byte %llu, %zu %s\n", static_cast<unsigned long long>(doc["start"].get<uint64_t>()),
              doc["inputs"].size(), doc["inputs"].size() == 1 ? "input" : "inputs");
  for (const auto& in : doc["inputs"]) {
    std::printf("  input %d: %llu bytes, packed into %llu\n", in["number"].get<int>(),
                static_cast<unsigned long long>(in["size"].get<uint64_t>()),
                static_cast<unsigned long long>(in["packedSize"].get<uint64_t>()));
  }
  if (doc.contains("tag")) std::printf("tag: %s\n", doc["tag"].get<std::string>().c_str());
}

ordered_json PropertiesJson(const hostkit::PropertyList& list) {
  ordered_json out = ordered_json::object();
  for (const hostkit::Property& p : list) {
    switch (p.kind) {
      case hostkit::PropertyKind::kInteger:
        out[JsonText(p.name)] = p.integer;
        break;
      case hostkit::PropertyKind::kSymbol:
        out[JsonText(p.name)] = {{"symbol", JsonText(p.text)}};
        break;
      case hostkit::PropertyKind::kString:
        out[JsonText(p.name)] = JsonText(p.text);
        break;
    }
  }
  return out;
}

ordered_json MovieJson(const hostkit::Movie& m) {
  ordered_json doc = {{"kind", "movie"}, {"byteOrder", m.byteOrder() == hostkit::ByteOrder::kBig ? "big" : "little"}};
  doc["config"] = PropertiesJson(m.config());
  doc["castLibraries"] = ordered_json::array();
  for (const hostkit::CastLib& lib : m.castLibs()) {
    ordered_json l = {{"number", lib.number}, {"name", JsonText(lib.name)}, {"version", lib.version}};
    l["members"] = ordered_json::array();
    for (const hostkit::Member& member : m.members()) {
      if (member.ref.castLibNumber != lib.number) continue;
      ordered_json entry = {{"number", member.ref.memberNumber}, {"type", member.type}, {"record", member.recordIndex}};
      entry["properties"] = PropertiesJson(member.properties);
      for (const hostkit::KeyEntry& k : member.chunks)
        entry["chunks"].push_back({{"index", k.child}, {"tag", TagJson(k.tag)}});
      l["members"].push_back(entry);
    }
    doc["castLibraries"].push_back(l);
  }
  // A place for the entries, which PrintMovieJson streams: a "Sord" may hold
  // 2^30 of them, too many to hold as JSON values.
  if (!m.scoreOrder().empty()) doc["scoreOrder"] = nullptr;
  doc["chunks"] = ordered_json::array();
  for (int32_t i = 0; i < m.chunkCount(); ++i) {
    if (const hostkit::Chunk* c = m.ChunkAt(i))
      doc["chunks"].push_back({{"index", i}, {"tag", TagJson(c->tag)}, {"size", c->size()}});
  }
  const ChunkTally tally = TallyOf(m);
  doc["totals"] = {{"chunks", tally.chunks}, {"bytes", tally.bytes}};
  return doc;
}

void PrintMovie(const ordered_json& doc, uint32_t scoreOrderEntries) {
  const auto& t = doc["totals"];
  std::printf("movie, %s-endian, %s\n", doc["byteOrder"].get<std::string>().c_str(),
              TallyText({t["chunks"].get<uint64_t>(), t["bytes"].get<uint64_t>()}).c_str());
  for (const auto& lib : doc["castLibraries"]) {
    std::printf("cast library %d \"%s\" (version %d): %zu members\n", lib["number"].get<int32_t>(),
                lib["name"].get<std::string>().c_str(), lib["version"].get<int32_t>(), lib["members"].size());
  }
  std::printf("score order: %u entries\n", scoreOrderEntries);
  for (const auto& c : doc["chunks"]) {
    std::printf("  %5d  %-6s %9u\n", c["index"].get<int32_t>(), c["tag"]["text"].get<std::string>().c_str(),
                c["size"].get<uint32_t>());
  }
}

// The movie's document as dump(2) lays it out, the score order's entries
// read a block at a time and printed in the place MovieJson left for them.
void PrintMovieJson(const char* command, const std::string& path, const ordered_json& doc, const hostkit::Movie& m) {
  const std::string text = doc.dump(2);
  // No other value is null, and a name or string that holds these
  // characters prints its quotes escaped.
  const std::string place = "\"scoreOrder\": null";
  const size_t at = text.find(place);
  if (at == std::string::npos) {
    std::printf("%s\n", text.c_str());
    return;
  }
  std::fwrite(text.data(), 1, at, stdout);
  std::printf("\"scoreOrder\": [");
  const char* separator = "";
  const tav::Result r = m.scoreOrder().ForEach([&](const tav::MemberRef& e) {
    std::printf("%s\n    [\n      %d,\n      %d\n    ]", separator, e.castLibNumber, e.memberNumber);
    separator = ",";
  });
  if (r != tav::kOk) {
    std::printf("\n");
    Fail(command, WithResult(path + ": chunk " + std::to_string(m.scoreOrderIndex()) + " " +
                                 hostkit::TagText(hostkit::kTagScoreOrder) + ": cannot be read",
                             r));
  }
  std::printf("\n  ]");
  std::fwrite(text.data() + at + place.size(), 1, text.size() - at - place.size(), stdout);
  std::printf("\n");
}

struct InspectOptions {
  std::string path;
  std::string movie;  // with --stream only
  bool json = false;
  bool stream = false;
  std::string rate = kDefaultRate;
  double latencyMs = 0;
};

// --stream: when a player downloading the container can start, and when
// each member of the score has arrived.
int RunInspectStream(const InspectOptions& o) {
  const char* command = "inspect";
  const Link link = LinkOf(command, o.rate, o.latencyMs);
  StreamInputs in;
  LoadStreamInputs(command, o.path, o.movie, &in);
  const ordered_json doc = StreamJson(in.model, link, in.movieSize);
  if (o.json) {
    PrintStreamJson(doc, in.model, link);
  } else {
    PrintStream(o.path == "-" ? "standard input" : o.path, doc, in.model, link);
  }
  return 0;
}

int RunInspect(const std::string& given, bool json) {
  const char* command = "inspect";
  const std::string path = ReadableInput(command, given);
  uint64_t packageStart = 0;
  ordered_json doc;
  switch (SniffKind(path, &packageStart)) {
    case FileKind::kContainer: {
      container::Container c;
      if (const container::Status s = container::Container::OpenFile(path, &c); !s.ok())
        Fail(command, path + ": " + s.message);
      doc = ContainerJson(c, command, path);
      if (!json) PrintContainer(doc);
      break;
    }
    case FileKind::kPackage: {
      container::Package p;
      if (const container::Status s = container::Package::OpenFile(path, &p, packageStart); !s.ok()) {
        Fail(command, path + ": " + s.message);
      }
      doc = PackageJson(p);
      if (!json) PrintPackage(doc);
      break;
    }
    case FileKind::kMovie: {
      std::shared_ptr<const hostkit::Movie> movie;
      std::string error;
      if (const tav::Result r = hostkit::ReadMovieFile(path, &movie, &error); r != tav::kOk) Fail(command, error);
      doc = MovieJson(*movie);
      if (json) {
        PrintMovieJson(command, path, doc, *movie);
      } else {
        PrintMovie(doc, movie->scoreOrder().size());
      }
      return 0;
    }
    case FileKind::kUnknown:
      Fail(command, path + ": neither a container, a package nor a movie file");
  }
  if (json) std::printf("%s\n", doc.dump(2).c_str());
  return 0;
}

}  // namespace

void SetupInspect(CLI::App& app, CommonOptions& common) {
  auto o = std::make_shared<InspectOptions>();
  CLI::App* sub = app.add_subcommand("inspect", "show what a container, a package or a movie file holds");
  sub->add_option("FILE", o->path, "the file (- for standard input)")->required();
  sub->add_option("MOVIE", o->movie,
                  "with --stream: the movie the container was made from, whose size stands for downloading it "
                  "whole (without it, the size it has rebuilt from the container)");
  sub->add_flag("--json", o->json, "print one JSON document");
  sub->add_flag("--stream", o->stream,
                "for a container: model its download, front to back at --rate after --latency, and print when a "
                "player can start and when each member of the score has arrived, against the movie file and the "
                "same chunks in index order");
  AddLinkOptions(sub, &o->rate, &o->latencyMs, "with --stream: ");
  AddSharedFlags(sub, common, 0);
  SetExample(sub, "  zorb inspect movie.zorb --json\n  zorb inspect --stream --rate 56k --latency 100 movie.zorb");
  sub->callback([o, sub]() {
    if (!o->stream) {
      for (const char* name : {"MOVIE", "--rate", "--latency"}) {
        if (sub->count(name) > 0) {
          Fail("inspect", std::string(name) + " is for --stream only; see zorb inspect --help", kExitUsage);
        }
      }
      RunInspect(o->path, o->json);
      return;
    }
    RunInspectStream(*o);
  });
}

}  // namespace zorb::cli
