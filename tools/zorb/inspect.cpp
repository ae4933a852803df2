// zorb inspect FILE [--json]: what a container, a package or a movie file
// holds: its header, its compressors and its map, or its chunks and members.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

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

// One JSON document written to standard output as it goes, laid out byte for
// byte as dump(2) lays out the whole: the fixed keys and brackets written
// here, each entry dumped on its own and indented to its depth. A file's
// document is as long as its chunk list; only one entry and a buffer of
// text are held at a time.
class JsonOut {
 public:
  void BeginObject() { Open('{'); }
  void BeginArray() { Open('['); }
  void End() {
    const Level level = levels_.back();
    levels_.pop_back();
    if (!level.empty) {
      text_ += '\n';
      Indent();
    }
    text_ += level.array ? ']' : '}';
    if (levels_.empty()) {
      text_ += '\n';
      Flush();
    }
  }
  // In an object: the key of the value or the Begin that follows.
  void Key(std::string_view key) {
    Separate();
    text_ += ordered_json(std::string(key)).dump();
    text_ += ": ";
    keyed_ = true;
  }
  void Value(const ordered_json& value) { Text(value.dump(2)); }
  // A value already laid out by dump(2) at the top level.
  void Text(std::string_view text) {
    if (!keyed_) Separate();
    keyed_ = false;
    for (size_t at = 0;;) {
      const size_t line = text.find('\n', at);
      if (line == std::string_view::npos) {
        text_.append(text.substr(at));
        break;
      }
      text_.append(text.substr(at, line + 1 - at));
      Indent();
      at = line + 1;
    }
    if (text_.size() >= kFlushBytes) Flush();
  }
  // What is written so far, on standard output: before a failure ends the
  // command halfway.
  void Flush() {
    std::fwrite(text_.data(), 1, text_.size(), stdout);
    text_.clear();
  }

 private:
  static constexpr size_t kFlushBytes = 64 * 1024;
  struct Level {
    bool array = false;
    bool empty = true;
  };
  void Open(char bracket) {
    if (!levels_.empty() && !keyed_) Separate();
    keyed_ = false;
    text_ += bracket;
    levels_.push_back({bracket == '[', true});
  }
  // Before an element of the innermost level: a line of its own, indented.
  void Separate() {
    Level& level = levels_.back();
    text_ += level.empty ? "\n" : ",\n";
    level.empty = false;
    Indent();
  }
  void Indent() { text_.append(2 * levels_.size(), ' '); }
  std::vector<Level> levels_;
  std::string text_;
  bool keyed_ = false;
};

// What a container's listing ends with, summed as its chunks go by.
struct ContainerTotals {
  ChunkTally tally;
  uint64_t dataAreaBytes = 0;
  void Add(const container::MapEntry& e, container::Placement placement) {
    if (placement == container::Placement::kDataArea) dataAreaBytes += e.compressedSize;
    // Index 2 holds the initial load segment, not a chunk of the movie.
    if (e.index >= 3 && placement != container::Placement::kNotWritten) {
      ++tally.chunks;
      tally.bytes += e.uncompressedSize;
    }
  }
};

// Where a listed chunk is. Every entry is located once before anything is
// printed, so a damaged map gives its one line and no half listing; after
// that the segment is loaded and each call only looks the chunk up.
container::Placement PlacementOf(container::Container& c, const container::MapEntry& e, const char* command,
                                 const std::string& path) {
  container::Placement placement{};
  if (const container::Status s = c.Locate(e.index, &placement); !s.ok()) Fail(command, path + ": " + s.message);
  return placement;
}

void LocateAll(container::Container& c, const char* command, const std::string& path) {
  for (const container::MapEntry& e : c.entries()) PlacementOf(c, e, command, path);
}

// The compressor an entry names, or null: only pieces of the data area are
// compressed on their own.
const container::Compressor* CompressorOf(container::Container& c, const container::MapEntry& e,
                                          container::Placement placement) {
  const bool inDataArea = placement == container::Placement::kDataArea && e.offset >= 0;
  if (!inDataArea || e.compressorIndex < 0 || size_t(e.compressorIndex) >= c.compressors().size()) return nullptr;
  return &c.compressors()[size_t(e.compressorIndex)];
}

ordered_json CompressorJson(int64_t index, const container::Compressor& k) {
  return {{"index", index}, {"id", hostkit::IdText(k.id)}, {"name", JsonText(k.name)}};
}

// Keys are documented in the README; a value that does not exist (a
// chunk's offset in the segment, the compressor of one stored there) leaves
// its key out rather than standing for "none".
// `compressors` holds CompressorJson of each of the container's compressors,
// made once rather than for every chunk.
ordered_json EntryJson(container::Container& c, const container::MapEntry& e, container::Placement placement,
                       const std::vector<ordered_json>& compressors) {
  ordered_json entry = {
      {"index", e.index}, {"tag", TagJson(e.tag)}, {"placement", container::PlacementName(placement)}};
  if (placement == container::Placement::kDataArea && e.offset >= 0) entry["offsetInDataArea"] = e.offset;
  entry["compressedSize"] = e.compressedSize;
  entry["uncompressedSize"] = e.uncompressedSize;
  if (CompressorOf(c, e, placement) != nullptr) entry["compressor"] = compressors[size_t(e.compressorIndex)];
  return entry;
}

void PrintContainerJson(container::Container& c, const char* command, const std::string& path) {
  LocateAll(c, command, path);
  const container::Header& h = c.header();
  JsonOut out;
  const auto field = [&](std::string_view key, const ordered_json& value) {
    out.Key(key);
    out.Value(value);
  };
  out.BeginObject();
  field("kind", "container");
  field("form", c.isCastLibrary() ? "cast library" : "movie");
  field("formType", TagJson(h.formType));
  field("byteOrder", h.bigEndian ? "big" : "little");
  field("size", c.size());
  field("formatVersion", h.formatVersion);
  field("sourceVersionA", h.sourceVersionA);
  field("sourceVersionB", h.sourceVersionB);
  field("versionText", JsonText(h.versionText));
  field("dataAreaStart", h.dataStart);
  // A map without sections has no key for them.
  if (!c.sections().empty()) {
    out.Key("sections");
    out.BeginArray();
    for (const container::SectionInfo& s : c.sections()) {
      out.Value({{"tag", TagJson(s.tag)}, {"offsetInFile", s.offset}, {"length", s.length}});
    }
    out.End();
  }
  out.Key("compressors");
  out.BeginArray();
  std::vector<ordered_json> compressors;
  for (size_t i = 0; i < c.compressors().size(); ++i) {
    compressors.push_back(CompressorJson(int64_t(i), c.compressors()[i]));
    out.Value(compressors.back());
  }
  out.End();
  out.Key("chunks");
  out.BeginArray();
  ContainerTotals totals;
  for (const container::MapEntry& e : c.entries()) {
    const container::Placement placement = PlacementOf(c, e, command, path);
    out.Value(EntryJson(c, e, placement, compressors));
    totals.Add(e, placement);
  }
  out.End();
  field("totals",
        {{"chunks", totals.tally.chunks}, {"bytes", totals.tally.bytes}, {"dataAreaBytes", totals.dataAreaBytes}});
  out.End();
}

void PrintContainer(container::Container& c, const char* command, const std::string& path) {
  LocateAll(c, command, path);
  const container::Header& h = c.header();
  std::printf("container (%s), %s-endian, %llu bytes\n", c.isCastLibrary() ? "cast library" : "movie",
              h.bigEndian ? "big" : "little", static_cast<unsigned long long>(c.size()));
  std::printf("made by \"%s\", format version 0x%x\n", JsonText(h.versionText).c_str(), h.formatVersion);
  std::printf("compressors:\n");
  for (size_t i = 0; i < c.compressors().size(); ++i) {
    const container::Compressor& k = c.compressors()[i];
    std::printf("  %zu  %s  %s\n", i, hostkit::IdText(k.id).c_str(), JsonText(k.name).c_str());
  }
  std::printf("chunks (offsets from the data area's start at %llu):\n", static_cast<unsigned long long>(h.dataStart));
  std::printf("  index  tag     placement     offset   stored  expanded  compressor\n");
  ContainerTotals totals;
  for (const container::MapEntry& e : c.entries()) {
    const container::Placement placement = PlacementOf(c, e, command, path);
    const char* where = placement == container::Placement::kSegment ? "segment" : container::PlacementName(placement);
    const std::string offset =
        placement == container::Placement::kDataArea && e.offset >= 0 ? std::to_string(e.offset) : "-";
    const std::string compressor = CompressorOf(c, e, placement) != nullptr ? std::to_string(e.compressorIndex) : "-";
    std::printf("  %5d  %-6s  %-12s %7s %8u  %8u  %s\n", e.index, hostkit::TagChars(e.tag).c_str(), where,
                offset.c_str(), e.compressedSize, e.uncompressedSize, compressor.c_str());
    totals.Add(e, placement);
  }
  std::printf("%s, stored in %llu bytes of data area\n", TallyText(totals.tally).c_str(),
              static_cast<unsigned long long>(totals.dataAreaBytes));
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

// Over a member's properties (views) or the movie's configuration.
template <class List>
ordered_json PropertiesJson(const List& list) {
  ordered_json out = ordered_json::object();
  for (const auto& p : list) {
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

ordered_json MemberJson(const hostkit::Member& member) {
  ordered_json entry = {{"number", member.ref.memberNumber}, {"type", member.type}, {"record", member.recordIndex}};
  entry["properties"] = PropertiesJson(member.properties);
  // A member without chunks has no key for them.
  for (const hostkit::KeyEntry& k : member.chunks)
    entry["chunks"].push_back({{"index", k.child}, {"tag", TagJson(k.tag)}});
  return entry;
}

const char* ByteOrderName(const hostkit::Movie& m) {
  return m.byteOrder() == hostkit::ByteOrder::kBig ? "big" : "little";
}

void PrintMovieJson(const char* command, const std::string& path, const hostkit::Movie& m) {
  JsonOut out;
  const auto field = [&](std::string_view key, const ordered_json& value) {
    out.Key(key);
    out.Value(value);
  };
  out.BeginObject();
  field("kind", "movie");
  field("byteOrder", ByteOrderName(m));
  field("config", PropertiesJson(m.config()));
  out.Key("castLibraries");
  out.BeginArray();
  for (const hostkit::CastLib& lib : m.castLibs()) {
    out.BeginObject();
    field("number", lib.number);
    field("name", JsonText(lib.name));
    field("version", lib.version);
    out.Key("members");
    out.BeginArray();
    for (const hostkit::Member& member : m.members()) {
      if (member.ref.castLibNumber == lib.number) out.Value(MemberJson(member));
    }
    out.End();
    out.End();
  }
  out.End();
  // A "Sord" may hold 2^30 entries: each is printed as it is read.
  if (!m.scoreOrder().empty()) {
    out.Key("scoreOrder");
    out.BeginArray();
    char entry[64];
    const tav::Result r = m.scoreOrder().ForEach([&](const tav::MemberRef& e) {
      std::snprintf(entry, sizeof entry, "[\n  %d,\n  %d\n]", e.castLibNumber, e.memberNumber);
      out.Text(entry);
    });
    if (r != tav::kOk) {
      out.Flush();
      std::printf("\n");
      Fail(command, WithResult(path + ": chunk " + std::to_string(m.scoreOrderIndex()) + " " +
                                   hostkit::TagText(hostkit::kTagScoreOrder) + ": cannot be read",
                               r));
    }
    out.End();
  }
  out.Key("chunks");
  out.BeginArray();
  for (int32_t i = 0; i < m.chunkCount(); ++i) {
    if (const hostkit::Chunk* c = m.ChunkAt(i))
      out.Value({{"index", i}, {"tag", TagJson(c->tag)}, {"size", c->size()}});
  }
  out.End();
  const ChunkTally tally = TallyOf(m);
  field("totals", {{"chunks", tally.chunks}, {"bytes", tally.bytes}});
  out.End();
}

void PrintMovie(const hostkit::Movie& m) {
  std::printf("movie, %s-endian, %s\n", ByteOrderName(m), TallyText(TallyOf(m)).c_str());
  for (const hostkit::CastLib& lib : m.castLibs()) {
    size_t members = 0;
    for (const hostkit::Member& member : m.members()) members += member.ref.castLibNumber == lib.number ? 1 : 0;
    std::printf("cast library %d \"%s\" (version %d): %zu members\n", lib.number, JsonText(lib.name).c_str(),
                lib.version, members);
  }
  std::printf("score order: %u entries\n", m.scoreOrder().size());
  for (int32_t i = 0; i < m.chunkCount(); ++i) {
    if (const hostkit::Chunk* c = m.ChunkAt(i))
      std::printf("  %5d  %-6s %9u\n", i, hostkit::TagChars(c->tag).c_str(), c->size());
  }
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
  switch (SniffKind(path, &packageStart)) {
    case FileKind::kContainer: {
      container::Container c;
      if (const container::Status s = container::Container::OpenFile(path, &c); !s.ok())
        Fail(command, path + ": " + s.message);
      if (json) {
        PrintContainerJson(c, command, path);
      } else {
        PrintContainer(c, command, path);
      }
      return 0;
    }
    case FileKind::kPackage: {
      container::Package p;
      if (const container::Status s = container::Package::OpenFile(path, &p, packageStart); !s.ok()) {
        Fail(command, path + ": " + s.message);
      }
      const ordered_json doc = PackageJson(p);
      if (json) {
        std::printf("%s\n", doc.dump(2).c_str());
      } else {
        PrintPackage(doc);
      }
      return 0;
    }
    case FileKind::kMovie: {
      std::shared_ptr<const hostkit::Movie> movie;
      std::string error;
      if (const tav::Result r = hostkit::ReadMovieFile(path, &movie, &error); r != tav::kOk) Fail(command, error);
      if (json) {
        PrintMovieJson(command, path, *movie);
      } else {
        PrintMovie(*movie);
      }
      return 0;
    }
    case FileKind::kUnknown:
      Fail(command, path + ": neither a container, a package nor a movie file");
  }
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
