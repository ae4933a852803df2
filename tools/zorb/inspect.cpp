// zorb inspect FILE [--json]: what a container, a package or a movie file
// holds: its header, its compressors and its map, or its chunks and members.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli_support.h"
#include "container/container.h"
#include "container/package.h"
#include "hostkit/movie/movie_file.h"
#include "hostkit/registry/id_text.h"
#include "hostkit/tag_text.h"

namespace zorb::cli {

namespace {

using nlohmann::ordered_json;

enum class FileKind { kContainer, kPackage, kMovie, kUnknown };

// The first bytes tell: "RIFX"/"XFIR" with a container or movie form type,
// or "RIFF" and "Plux" (after one zero byte when written at an odd position).
FileKind Sniff(const std::string& path, uint64_t* packageStart) {
  std::ifstream in(path, std::ios::binary);
  char head[13] = {};
  in.read(head, sizeof head);
  const std::string h(head, size_t(in.gcount()));
  auto at = [&](size_t offset, const char* text) { return h.size() >= offset + 4 && h.compare(offset, 4, text) == 0; };
  if (at(0, "RIFX") && (at(8, "FGDM") || at(8, "FGDC"))) return FileKind::kContainer;
  if (at(0, "XFIR") && (at(8, "MDGF") || at(8, "CDGF"))) return FileKind::kContainer;
  if ((at(0, "RIFX") && at(8, "PKMV")) || (at(0, "XFIR") && at(8, "VMKP"))) return FileKind::kMovie;
  for (uint64_t start : {0, 1}) {
    if (at(start, "RIFF") && at(start + 8, "Plux")) {
      *packageStart = start;
      return FileKind::kPackage;
    }
  }
  return FileKind::kUnknown;
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0: no
// overlong form, no surrogate, nothing past U+10FFFF.
size_t Utf8SequenceAt(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t n = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

// Text as the JSON document gives it, by the rule tags follow too: valid
// UTF-8 as it is, but a backslash and every byte outside a valid UTF-8
// sequence written \xNN. So any file gives a valid document, and the bytes
// can be told back from it.
std::string JsonText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const size_t n = bytes.front() == '\\' ? 0 : Utf8SequenceAt(bytes);
    if (n == 0) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<uint8_t>(bytes.front()));
      out += escaped;
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

ordered_json TagJson(tav::Tag tag) { return {{"text", hostkit::TagChars(tag)}, {"number", tag}}; }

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
  doc["dataStart"] = h.dataStart;
  for (const container::SectionInfo& s : c.sections()) {
    doc["sections"].push_back({{"tag", TagJson(s.tag)}, {"offset", s.offset}, {"length", s.length}});
  }
  doc["compressors"] = ordered_json::array();
  for (const container::Compressor& k : c.compressors()) {
    doc["compressors"].push_back({{"id", hostkit::IdText(k.id)}, {"name", JsonText(k.name)}});
  }
  doc["chunks"] = ordered_json::array();
  for (const container::MapEntry& e : c.entries()) {
    container::Placement placement;
    if (const container::Status s = c.Locate(e.index, &placement); !s.ok()) Fail(command, path + ": " + s.message);
    ordered_json entry = {{"index", e.index},
                          {"tag", TagJson(e.tag)},
                          {"placement", container::PlacementName(placement)},
                          {"offset", e.offset},
                          {"compressedSize", e.compressedSize},
                          {"uncompressedSize", e.uncompressedSize}};
    // Only pieces of the data area are compressed on their own.
    const bool own = placement == container::Placement::kDataArea && e.compressorIndex >= 0 &&
                     size_t(e.compressorIndex) < c.compressors().size();
    entry["compressor"] =
        own ? ordered_json(JsonText(c.compressors()[size_t(e.compressorIndex)].name)) : ordered_json(nullptr);
    doc["chunks"].push_back(entry);
  }
  return doc;
}

void PrintContainer(const ordered_json& doc) {
  std::printf("container (%s), %s-endian, %llu bytes\n", doc["form"].get<std::string>().c_str(),
              doc["byteOrder"].get<std::string>().c_str(),
              static_cast<unsigned long long>(doc["size"].get<uint64_t>()));
  std::printf("made by \"%s\", format version 0x%x\n", doc["versionText"].get<std::string>().c_str(),
              doc["formatVersion"].get<uint32_t>());
  std::printf("compressors:\n");
  for (size_t i = 0; i < doc["compressors"].size(); ++i) {
    std::printf("  %zu  %s\n", i, doc["compressors"][i]["name"].get<std::string>().c_str());
  }
  uint64_t stored = 0, expanded = 0;
  std::printf("chunks:\n  index  tag     placement   stored  expanded  compressor\n");
  for (const auto& e : doc["chunks"]) {
    stored += e["placement"] == "data area" ? e["compressedSize"].get<uint64_t>() : 0;
    if (e["index"] != 2) expanded += e["uncompressedSize"].get<uint64_t>();  // 2 holds the segment
    const std::string where = e["placement"] == "initial load segment" ? "segment" : e["placement"].get<std::string>();
    std::printf("  %5d  %-6s  %-10s %7u  %8u  %s\n", e["index"].get<int32_t>(),
                e["tag"]["text"].get<std::string>().c_str(), where.c_str(), e["compressedSize"].get<uint32_t>(),
                e["uncompressedSize"].get<uint32_t>(),
                e["compressor"].is_null() ? "-" : e["compressor"].get<std::string>().c_str());
  }
  std::printf("%zu chunks listed; %llu bytes of chunks stored in %llu bytes of data area\n", doc["chunks"].size(),
              static_cast<unsigned long long>(expanded), static_cast<unsigned long long>(stored));
}

ordered_json PackageJson(container::Package& p) {
  const container::PackageHeader& h = p.header();
  ordered_json doc = {{"kind", "package"},          {"start", h.riffOffset},       {"formSize", h.formSize},
                      {"chunkSize", h.chunkSize},   {"inputSize1", h.inputSize1},  {"packedSize1", h.packedSize1},
                      {"inputSize2", h.inputSize2}, {"packedSize2", h.packedSize2}};
  if (p.hasSecondInput()) {
    char tag[17] = {};
    for (int i = 0; i < 8; ++i) std::snprintf(tag + 2 * i, 3, "%02x", h.tag[size_t(i)]);
    doc["tag"] = tag;
  }
  return doc;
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
  return doc;
}

void PrintMovie(const ordered_json& doc, uint32_t scoreOrderEntries) {
  std::printf("movie, %s-endian, %zu chunks\n", doc["byteOrder"].get<std::string>().c_str(), doc["chunks"].size());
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

int RunInspect(const std::string& path, bool json) {
  const char* command = "inspect";
  uint64_t packageStart = 0;
  ordered_json doc;
  switch (Sniff(path, &packageStart)) {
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
      if (!json) std::printf("%s\n", doc.dump(2).c_str());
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
  auto path = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  CLI::App* sub = app.add_subcommand("inspect", "show what a container, a package or a movie file holds");
  sub->add_option("FILE", *path, "the file")->required()->check(CLI::ExistingFile);
  sub->add_flag("--json", *json, "print one JSON document");
  AddSharedFlags(sub, common, 0);
  SetExample(sub, "  zorb inspect movie.zorb --json");
  sub->callback([path, json]() { RunInspect(*path, *json); });
}

}  // namespace zorb::cli
