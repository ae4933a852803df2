/*
 * Turns a JSON manifest into a hostkit::MovieBuilder filled with config properties, cast
 * libraries, members, chunks and a score order. LoadManifest reads the file and passes its text
 * and folder to ParseManifest, which parses the text and runs one ManifestReader over the
 * document. The small helpers check and convert one JSON value at a time and carry that value's
 * path, such as castLibraries[0].members[2].depth, so the first failed check can throw a Problem
 * naming the exact spot. ParseManifest turns that, a parser error or a failed allocation into a
 * one-line message and a null result. Reading order matters: byte order comes before the builder,
 * config before the libraries that inherit its version, and libraries before the score order that
 * refers to them.
 */
#include "manifest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <nlohmann/json.hpp>
#include <vector>

#include "hostkit/movie/format_numbers.h"
#include "hostkit/tag_text.h"
#include "media_import.h"
#include "module/host/host_movie.h"

namespace zorb::cli {

namespace {

namespace fs = std::filesystem;
// Keys keep the file's order, so properties are written in the order given.
using Json = nlohmann::ordered_json;
using hostkit::ByteOrder;
using hostkit::MemberType;
using hostkit::Property;
using hostkit::PropertyList;

// Used for a cast library when neither it nor the config gives a version. It is not itself written
// to the config: SetConfig is called just for keys the manifest has.
constexpr int32_t kDefaultVersion = 2000;
// Upper bound, inclusive, for both the movie's and a bitmap's quality; the lower bound is 0.
constexpr int32_t kMaxQuality = 100;
// Score order entries hold 16-bit numbers.
constexpr int32_t kMaxNumber = 65535;

// The first problem found; caught once, at the top.
struct Problem {
  // Empty when the fault is in the document as a whole; ParseManifest then leaves the path and its
  // colon out of the message.
  std::string path;
  std::string message;
};

// Being [[noreturn]], it lets callers end a branch here with no return value, as Choice and
// PropertyFrom do, and lets code after a check rely on the check having passed.
[[noreturn]] void Bad(std::string path, std::string message) { throw Problem{std::move(path), std::move(message)}; }

// Extends a path by a field name. At the top level the path is empty and no dot is added: "" and
// "config" give "config", while "config" and "version" give "config.version".
std::string Key(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}
// Extends a path by a zero-based array position, so the third member of a library shows as
// "members[2]" whatever its member number is.
std::string Index(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Built in place: "\"" + text + "\"" is what g++ 12 warns of wrongly
// (-Wrestrict).
std::string Quoted(std::string_view s) {
  std::string text;
  text.reserve(s.size() + 2);
  text.push_back('"');
  text.append(s);
  text.push_back('"');
  return text;
}

void RequireObject(const Json& j, const std::string& path) {
  if (!j.is_object()) Bad(path, "must be an object");
}
void RequireArray(const Json& j, const std::string& path) {
  if (!j.is_array()) Bad(path, "must be an array");
}

// The result refers to the string inside `j`, not to a copy, so it is valid just as long as the
// document is.
const std::string& AsString(const Json& j, const std::string& path) {
  if (!j.is_string()) Bad(path, "must be a string");
  return j.get_ref<const std::string&>();
}

// Accepts JSON integers from `low` to `high`, both inclusive. The unsigned branch compares as
// uint64_t first, so a value such as 9223372036854775808, which int64_t cannot hold, fails there
// and is never converted. That comparison casts `high` to unsigned, so `high` must not be
// negative.
int32_t AsInt(const Json& j, const std::string& path, int32_t low = INT32_MIN, int32_t high = INT32_MAX) {
  const std::string range = "from " + std::to_string(low) + " to " + std::to_string(high);
  // An integer past what 64 bits hold parses as a floating-point number.
  if (j.is_number_float() && std::fabs(j.get<double>()) >= 0x1p63) Bad(path, "is too large: must be " + range);
  // Numbers written with a fraction or an exponent are refused even when whole: 3.0 and 1e2 both
  // parse as floating point.
  if (!j.is_number_integer()) Bad(path, "must be an integer");
  // Non-negative numbers parse as unsigned, and may pass what int64_t holds.
  const bool inRange = j.is_number_unsigned()
                           ? j.get<uint64_t>() <= static_cast<uint64_t>(high) && j.get<int64_t>() >= low
                           : j.get<int64_t>() >= low && j.get<int64_t>() <= high;
  if (!inRange) Bad(path, "must be " + range);
  // The range check above makes this narrowing lossless, since both bounds are themselves int32_t.
  return static_cast<int32_t>(j.get<int64_t>());
}

// Matches exactly, case included. On a miss the message lists the choices in the order given, for
// example: must be one of "big", "little".
std::string Choice(const Json& j, const std::string& path, std::initializer_list<const char*> choices) {
  const std::string& value = AsString(j, path);
  for (const char* c : choices) {
    if (value == c) return value;
  }
  std::string list;
  for (const char* c : choices) list += (list.empty() ? "" : ", ") + Quoted(c);
  Bad(path, "must be one of " + list);
}

// Rejects every key of `object` outside `allowed` and `alsoAllowed`.
void CheckFields(const Json& object, const std::string& path, std::initializer_list<std::string_view> allowed,
                 std::initializer_list<std::string_view> alsoAllowed, const std::string& what) {
  // Stops at the first stray key in file order, so a misspelled optional field is reported rather
  // than silently ignored.
  for (const auto& item : object.items()) {
    const std::string& key = item.key();
    const auto in = [&key](std::initializer_list<std::string_view> list) {
      return std::find(list.begin(), list.end(), key) != list.end();
    };
    if (!in(allowed) && !in(alsoAllowed)) Bad(Key(path, key), "is not a field of " + what);
  }
}

// A property from a JSON value: an integer, a string, or {"symbol": NAME}.
Property PropertyFrom(const std::string& name, const Json& value, const std::string& path) {
  // Goes through AsInt with its default bounds, so an integer outside the int32_t range is an
  // error, not a truncated property.
  if (value.is_number_integer()) return Property(name, AsInt(value, path));
  if (value.is_string()) return Property(name, hostkit::Str{value.get<std::string>()});
  // The object must hold "symbol" and nothing else, and the name must not be empty; {"symbol": ""}
  // falls through to the error below.
  if (value.is_object() && value.size() == 1 && value.contains("symbol") && value["symbol"].is_string() &&
      !value["symbol"].get_ref<const std::string&>().empty()) {
    return Property(name, hostkit::Sym{value["symbol"].get<std::string>()});
  }
  Bad(path, "must be an integer, a string or {\"symbol\": NAME}");
}

// Adds `property` unless the list already has one of the same name (names
// ignore case, as the host's symbols do).
void AddProperty(PropertyList& list, Property property, const std::string& path) {
  // The message quotes the spelling already in the list, while the path carries the new one, so
  // both can be found in the manifest.
  if (const Property* same = hostkit::FindProperty(list, property.name); same != nullptr) {
    Bad(path, "repeats the property " + Quoted(same->name) + " (names ignore case)");
  }
  list.push_back(std::move(property));
}

// Packs the four characters with the first in the highest byte: "abcd" becomes 0x61626364. This is
// a number, independent of the movie's byte order.
tav::Tag TagFrom(const Json& j, const std::string& path) {
  const std::string& text = AsString(j, path);
  // Holds whether char is signed or not: a byte of 0x80 or more is either negative, failing the
  // lower bound, or above 0x7E, failing the upper one.
  const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  if (text.size() != 4 || !printable) Bad(path, "must be four printable ASCII characters");
  tav::Tag tag = 0;
  for (const char c : text) tag = tag << 8 | static_cast<uint8_t>(c);
  // The builder writes these itself; a second one would make a movie no
  // reader accepts.
  for (const tav::Tag own :
       {hostkit::kTagFileHeader, hostkit::kTagIndexMap, hostkit::kTagMemoryMap, hostkit::kTagConfig,
        hostkit::kTagCastList, hostkit::kTagKeyTable, hostkit::kTagScoreOrder}) {
    if (tag == own) Bad(path, hostkit::TagText(tag) + " is a structure the builder writes itself");
  }
  return tag;
}

// Reads two digits per byte, high half first, in either case. "4F 0a" gives 0x4F, 0x0A, and an
// empty string gives no bytes.
std::vector<uint8_t> BytesFromHex(const std::string& hex, const std::string& path) {
  std::vector<uint8_t> bytes;
  // The first digit of an unfinished pair, or -1 between pairs. Blanks are skipped without
  // touching it, so "4 F" is still the one byte 0x4F.
  int high = -1;
  for (const char c : hex) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      Bad(path, "is not hexadecimal (" + Quoted(std::string(1, c)) + ")");
    }
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  // A digit left waiting means the last byte is half given; without this check it would be dropped
  // unnoticed.
  if (high >= 0) Bad(path, "has an odd number of hexadecimal digits");
  return bytes;
}

// Copies the string's bytes as they are, with no terminator and no length in front.
std::vector<uint8_t> BytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A chunk read and checked but not yet given to the builder. A member's chunks must wait in this
// form because AddMemberChunk needs the reference that AddMemberAt returns.
struct PendingChunk {
  tav::Tag tag;
  std::vector<uint8_t> bytes;
};

// What later entries need to know of a member already added: its number, to choose or refuse
// another, and its name, for the score order. The name is empty when the manifest gives none.
struct MemberInfo {
  std::string name;
  int32_t number;
};

// A cast library already added, under the number the builder gave it. Names are unique among
// these, so a score order entry can select a library by name.
struct LibInfo {
  std::string name;
  int32_t number;
  std::vector<MemberInfo> members;
};

// Walks one parsed document and fills one builder. Use an instance for a single Read: that call
// moves the builder out, and the libraries and version it collected stay behind.
class ManifestReader {
 public:
  // `reads` may be null when the caller does not want the list of files; it is kept as a pointer
  // and must outlive the reader.
  ManifestReader(fs::path folder, std::vector<std::string>* reads) : folder_(std::move(folder)), reads_(reads) {}

  std::unique_ptr<hostkit::MovieBuilder> Read(const Json& doc) {
    if (!doc.is_object()) Bad("", "must be a JSON object");
    CheckFields(doc, "", {"byteOrder", "config", "castLibraries", "scoreOrder", "chunks"}, {}, "a manifest");
    if (doc.contains("byteOrder")) {
      // Must be settled before the builder is made and before images and sounds are imported,
      // since all of them take the byte order. Without the field it stays big.
      order_ = Choice(doc["byteOrder"], "byteOrder", {"big", "little"}) == "big" ? ByteOrder::kBig : ByteOrder::kLittle;
    }
    builder_ = std::make_unique<hostkit::MovieBuilder>(order_);
    // Read ahead of the libraries whatever the order in the file, because it may change the
    // version_ that ReadCastLib falls back on.
    if (doc.contains("config")) ReadConfig(doc["config"], "config");
    if (doc.contains("castLibraries")) {
      const Json& libs = doc["castLibraries"];
      RequireArray(libs, "castLibraries");
      for (size_t i = 0; i < libs.size(); ++i) ReadCastLib(libs[i], Index("castLibraries", i));
    }
    if (doc.contains("chunks")) {
      for (PendingChunk& c : ReadChunks(doc["chunks"], "chunks")) builder_->AddChunk(c.tag, std::move(c.bytes));
    }
    // Needs libs_ complete: names are looked up there, so reading this any earlier would reject
    // references to libraries not yet added.
    if (doc.contains("scoreOrder")) ReadScoreOrder(doc["scoreOrder"], "scoreOrder");
    return std::move(builder_);
  }

 private:
  void ReadConfig(const Json& config, const std::string& path) {
    RequireObject(config, path);
    // Used just to detect repeats. Names are compared without regard to case, so "version" and
    // "Version" in one config are an error although JSON sees two different keys.
    PropertyList seen;
    for (const auto& [key, value] : config.items()) {
      const std::string at = Key(path, key);
      Property p;
      // The known names are matched by the host's rule and then stored in one fixed spelling,
      // while the error path keeps the key as the manifest writes it.
      if (hostkit::SamePropertyName(key, "version")) {
        p = Property("version", AsInt(value, at));
        version_ = p.integer;
      } else if (hostkit::SamePropertyName(key, "movieImageCompression") && value.is_string()) {
        p = Property("movieImageCompression", hostkit::Sym{Choice(value, at, {"Standard", "Jpeg", "Gif"})});
      } else if (hostkit::SamePropertyName(key, "movieimageQuality")) {
        p = Property("movieimageQuality", AsInt(value, at, 0, kMaxQuality));
      } else {
        p = PropertyFrom(key, value, at);
      }
      // Takes a copy, since `p` is moved into the builder next; the repeat check has to come
      // before that call.
      AddProperty(seen, p, at);
      builder_->SetConfig(std::move(p));
    }
  }

  // A path from the manifest, read whole; errors name it as written.
  std::vector<uint8_t> ReadFile(const Json& j, const std::string& path) const {
    const std::string& written = AsString(j, path);
    if (written.empty()) Bad(path, "must name a file");
    // Relative paths start at the manifest's folder, not the working directory: "art/a.png" in a
    // manifest in "movies" opens "movies/art/a.png".
    const fs::path file = fs::path(written).is_absolute() ? fs::path(written) : folder_ / written;
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ReadFileBytes(file.string(), &bytes, &error)) Bad(path, written + ": " + error);
    // Recorded only after a successful read, as the resolved path. A file named twice is listed
    // twice, and entries stay in the list if a later check fails.
    if (reads_ != nullptr) reads_->push_back(file.string());
    return bytes;
  }

  // Serves both the top-level list and a member's own. It only collects, leaving it to the caller
  // to decide whether chunks belong to the movie or to a member.
  std::vector<PendingChunk> ReadChunks(const Json& list, const std::string& path) const {
    RequireArray(list, path);
    std::vector<PendingChunk> chunks;
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& c = list[i];
      const std::string at = Index(path, i);
      RequireObject(c, at);
      CheckFields(c, at, {"tag", "hex", "file", "text"}, {}, "a chunk");
      if (!c.contains("tag")) Bad(Key(at, "tag"), "is required");
      const tav::Tag tag = TagFrom(c["tag"], Key(at, "tag"));
      // Counts the sources present, each `contains` adding 0 or 1. With none the chunk is accepted
      // and has no data; two or more are refused, so at most one of the assignments below runs.
      const int sources = static_cast<int>(c.contains("hex")) + c.contains("file") + c.contains("text");
      if (sources > 1) Bad(at, "takes its data from one of \"hex\", \"file\" and \"text\"");
      std::vector<uint8_t> bytes;
      if (c.contains("hex")) bytes = BytesFromHex(AsString(c["hex"], Key(at, "hex")), Key(at, "hex"));
      if (c.contains("file")) bytes = ReadFile(c["file"], Key(at, "file"));
      if (c.contains("text")) bytes = BytesOf(AsString(c["text"], Key(at, "text")));
      chunks.push_back(PendingChunk{tag, std::move(bytes)});
    }
    return chunks;
  }

  void ReadCastLib(const Json& lib, const std::string& path) {
    RequireObject(lib, path);
    CheckFields(lib, path, {"name", "version", "members"}, {}, "a cast library");
    if (!lib.contains("name")) Bad(Key(path, "name"), "is required");
    const std::string& name = AsString(lib["name"], Key(path, "name"));
    // Compares exactly, case included, unlike property names.
    for (const LibInfo& other : libs_) {
      if (other.name == name) Bad(Key(path, "name"), "another cast library is named " + Quoted(name));
    }
    const int32_t version = lib.contains("version") ? AsInt(lib["version"], Key(path, "version")) : version_;
    // Recorded before its members are read, because ReadMember looks at the members already in
    // this entry and appends to it.
    libs_.push_back(LibInfo{name, builder_->AddCastLib(name, version), {}});
    if (!lib.contains("members")) return;
    const Json& members = lib["members"];
    RequireArray(members, Key(path, "members"));
    // The reference from back() holds for the whole loop, since ReadMember adds to the library's
    // members but never to libs_ itself.
    for (size_t i = 0; i < members.size(); ++i) ReadMember(members[i], Index(Key(path, "members"), i), libs_.back());
  }

  void ReadMember(const Json& m, const std::string& path, LibInfo& lib) {
    RequireObject(m, path);
    if (!m.contains("type")) Bad(Key(path, "type"), "is required");
    const Json& typeField = m["type"];
    MemberType type = MemberType::kOther;
    std::string what = "a member";
    if (typeField.is_number_integer()) {
      // A type given as a number must be at least 1. If it equals one of the named types, the same
      // fields and requirements apply as for the name.
      type = static_cast<MemberType>(AsInt(typeField, Key(path, "type"), 1));
    } else {
      const std::string name = Choice(typeField, Key(path, "type"), {"bitmap", "sound", "text", "script", "other"});
      type = name == "bitmap"   ? MemberType::kBitmap
             : name == "sound"  ? MemberType::kSound
             : name == "text"   ? MemberType::kText
             : name == "script" ? MemberType::kScript
                                : MemberType::kOther;
      what = (name == "other" ? "an " : "a ") + name + " member";
    }
    const std::initializer_list<std::string_view> common = {"type",        "name",       "number", "media",
                                                            "mediaFormat", "properties", "chunks"};
    // Each type adds its own fields to the common ones, so "image" on a sound member is an error.
    // A numeric type without a case here gets the common fields alone.
    switch (type) {
      case MemberType::kBitmap:
        CheckFields(m, path, common, {"image", "depth", "imageCompression", "imageQuality"}, what);
        break;
      case MemberType::kSound:
        CheckFields(m, path, common, {"sound"}, what);
        break;
      case MemberType::kText:
        CheckFields(m, path, common, {"text"}, what);
        break;
      case MemberType::kScript:
        CheckFields(m, path, common, {"script"}, what);
        break;
      default:
        CheckFields(m, path, common, {}, what);
        break;
    }

    int32_t number = 1;
    // The default is one past the highest number so far, not the first gap: after members 1 and 5
    // the next is 6. An empty library starts at 1.
    for (const MemberInfo& other : lib.members) number = std::max(number, other.number + 1);
    if (m.contains("number")) {
      number = AsInt(m["number"], Key(path, "number"), 1, kMaxNumber);
      for (const MemberInfo& other : lib.members) {
        // Numbers need not rise through the file, so each earlier member has to be compared, not
        // just the last.
        if (other.number == number) Bad(Key(path, "number"), "member " + std::to_string(number) + " is taken");
      }
    } else if (number > kMaxNumber) {
      Bad(path, "would be member " + std::to_string(number) + "; numbers go up to " + std::to_string(kMaxNumber));
    }

    PropertyList properties;
    std::vector<PendingChunk> chunks;
    std::string name;
    if (m.contains("name")) {
      name = AsString(m["name"], Key(path, "name"));
      // Entered first, so a "name" under "properties" is later refused by AddProperty as a repeat
      // instead of competing with this one.
      properties.emplace_back("name", hostkit::Str{name});
    }
    if (type == MemberType::kBitmap) {
      if (!m.contains("image")) Bad(Key(path, "image"), "is required for a bitmap member");
      // Checked before the file is opened, as the importer is told which depth to produce; 32 when
      // absent.
      const int32_t depth = m.contains("depth") ? AsInt(m["depth"], Key(path, "depth")) : 32;
      if (depth != 32 && depth != 16) Bad(Key(path, "depth"), "must be 32 or 16");
      BitmapPixels pixels;
      std::string error;
      if (!ImportPng(ReadFile(m["image"], Key(path, "image")), depth, order_, &pixels, &error)) {
        Bad(Key(path, "image"), m["image"].get<std::string>() + ": " + error);
      }
      properties.emplace_back("width", pixels.width);
      properties.emplace_back("height", pixels.height);
      properties.emplace_back("depth", pixels.depth);
      if (m.contains("imageCompression")) {
        properties.emplace_back("imageCompression",
                                hostkit::Sym{Choice(m["imageCompression"], Key(path, "imageCompression"),
                                                    {"Standard", "Jpeg", "Gif", "MovieSetting"})});
      }
      if (m.contains("imageQuality")) {
        properties.emplace_back("imageQuality", AsInt(m["imageQuality"], Key(path, "imageQuality"), 0, kMaxQuality));
      }
      // The pixel bytes are moved out last, after width, height and depth have been taken from the
      // same result.
      chunks.push_back(PendingChunk{tav::MakeTag("BITD"), std::move(pixels.bytes)});
    }
    if (type == MemberType::kSound) {
      // Either source is enough, and both may be given; the member then owns a chunk for each.
      if (!m.contains("sound") && !m.contains("media")) Bad(path, "a sound member needs \"sound\" or \"media\"");
      if (m.contains("sound")) {
        std::vector<uint8_t> sound;
        std::string error;
        if (!ImportWav(ReadFile(m["sound"], Key(path, "sound")), order_, &sound, &error)) {
          Bad(Key(path, "sound"), m["sound"].get<std::string>() + ": " + error);
        }
        chunks.push_back(PendingChunk{tav::MakeTag("snd "), std::move(sound)});
      }
    }
    // Equal when both fields are present or both absent. Otherwise the path names the one that is
    // there, and the code below can read "mediaFormat" once it has seen "media".
    if (m.contains("media") != m.contains("mediaFormat")) {
      Bad(Key(path, m.contains("media") ? "media" : "mediaFormat"), "needs \"media\" and \"mediaFormat\" together");
    }
    if (m.contains("media")) {
      const std::string& key = AsString(m["mediaFormat"], Key(path, "mediaFormat"));
      // Zero is the lookup's answer for a key it does not know, so it cannot stand for a valid
      // format here.
      if (hostkit::FormatNumber(key.c_str()) == 0) {
        Bad(Key(path, "mediaFormat"), Quoted(key) + " is not a format key the host knows");
      }
      properties.emplace_back("mediaFormat", hostkit::Sym{key});
      chunks.push_back(PendingChunk{tav::MakeTag("ediM"), ReadFile(m["media"], Key(path, "media"))});
    }
    if (type == MemberType::kText) {
      if (!m.contains("text")) Bad(Key(path, "text"), "is required for a text member");
      chunks.push_back(PendingChunk{kTagText, BytesOf(AsString(m["text"], Key(path, "text")))});
    }
    if (type == MemberType::kScript) {
      if (!m.contains("script")) Bad(Key(path, "script"), "is required for a script member");
      chunks.push_back(PendingChunk{kTagScript, BytesOf(AsString(m["script"], Key(path, "script")))});
    }
    if (m.contains("properties")) {
      const Json& extra = m["properties"];
      RequireObject(extra, Key(path, "properties"));
      for (const auto& [key, value] : extra.items()) {
        const std::string at = Key(Key(path, "properties"), key);
        // Checked against the properties set above too: "Width" under "properties" of a bitmap is
        // refused because the image has already supplied "width".
        AddProperty(properties, PropertyFrom(key, value, at), at);
      }
    }
    if (m.contains("chunks")) {
      // Listed chunks follow those made from the member's own fields, and that is the order in
      // which the builder receives them.
      for (PendingChunk& c : ReadChunks(m["chunks"], Key(path, "chunks"))) chunks.push_back(std::move(c));
    }
    // Counts both kinds together, so a bitmap with media has already used two slots before its
    // "chunks" are added.
    if (chunks.size() > static_cast<size_t>(tav::kMemberChunkSlots)) {
      Bad(path, "a member owns at most " + std::to_string(tav::kMemberChunkSlots) + " chunks; this one would own " +
                    std::to_string(chunks.size()));
    }

    const tav::MemberRef ref = builder_->AddMemberAt(lib.number, number, type, std::move(properties));
    for (PendingChunk& c : chunks) builder_->AddMemberChunk(ref, c.tag, std::move(c.bytes));
    // Moving the name is fine here because the "name" property holds its own copy.
    lib.members.push_back(MemberInfo{std::move(name), number});
  }

  // Resolves each [library, member] pair to numbers. Names must be found, whereas numbers are only
  // checked for range and may point at something the movie does not have.
  void ReadScoreOrder(const Json& order, const std::string& path) {
    RequireArray(order, path);
    std::vector<tav::MemberRef> refs;
    for (size_t i = 0; i < order.size(); ++i) {
      const Json& entry = order[i];
      const std::string at = Index(path, i);
      if (!entry.is_array() || entry.size() != 2) Bad(at, "must be [cast library, member]");
      // Stays null when a library number matches none in the manifest; the member must then be
      // given by number too. The pointer remains valid because libs_ no longer grows.
      const LibInfo* lib = nullptr;
      int32_t libNumber = 0;
      if (entry[0].is_string()) {
        const std::string& name = entry[0].get_ref<const std::string&>();
        const auto it = std::find_if(libs_.begin(), libs_.end(), [&](const LibInfo& l) { return l.name == name; });
        if (it == libs_.end()) Bad(Index(at, 0), "no cast library is named " + Quoted(name));
        lib = &*it;
        libNumber = lib->number;
      } else if (entry[0].is_number_integer()) {
        // A number may name a library the movie lacks, as a damaged score does.
        libNumber = AsInt(entry[0], Index(at, 0), 0, kMaxNumber);
        const auto it =
            std::find_if(libs_.begin(), libs_.end(), [&](const LibInfo& l) { return l.number == libNumber; });
        if (it != libs_.end()) lib = &*it;
      } else {
        Bad(Index(at, 0), "must be a cast library's name or number");
      }
      int32_t memberNumber = 0;
      if (entry[1].is_string()) {
        const std::string& name = entry[1].get_ref<const std::string&>();
        if (lib == nullptr) Bad(Index(at, 1), "a member named by name needs a cast library of the movie");
        // Members may share a name, since ReadMember refuses only repeated numbers. Counting the
        // matches tells a missing name from an ambiguous one: two members called "intro" give 2,
        // and the entry must use a number.
        int found = 0;
        for (const MemberInfo& m : lib->members) {
          if (!m.name.empty() && m.name == name) {
            memberNumber = m.number;
            ++found;
          }
        }
        if (found == 0) Bad(Index(at, 1), "cast library " + Quoted(lib->name) + " has no member named " + Quoted(name));
        if (found > 1) {
          Bad(Index(at, 1), "cast library " + Quoted(lib->name) + " has " + std::to_string(found) + " members named " +
                                Quoted(name) + "; use its number");
        }
      } else if (entry[1].is_number_integer()) {
        // Zero is allowed here although no member can be declared with it, and the number is not
        // compared with the library's members.
        memberNumber = AsInt(entry[1], Index(at, 1), 0, kMaxNumber);
      } else {
        Bad(Index(at, 1), "must be a member's name or number");
      }
      refs.push_back(tav::MemberRef{libNumber, memberNumber});
    }
    builder_->SetScoreOrder(std::move(refs));
  }

  fs::path folder_;
  std::vector<std::string>* reads_;
  ByteOrder order_ = ByteOrder::kBig;
  // Replaced by the config's "version" if there is one, then read by each cast library without its
  // own.
  int32_t version_ = kDefaultVersion;
  std::unique_ptr<hostkit::MovieBuilder> builder_;
  std::vector<LibInfo> libs_;
};

// The parser's message without its "[json.exception.parse_error.101] " prefix,
// and the bytes it quotes from a file that is not UTF-8 written \xNN, so the
// line stays printable.
std::string ParserReason(const Json::exception& e) {
  const char* what = e.what();
  // Finds the end of the bracketed prefix; a message without one is kept whole.
  const char* past = std::strstr(what, "] ");
  std::string out;
  for (const char* p = past != nullptr ? past + 2 : what; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    // Control characters and 0x7F are escaped as well, so a quoted line feed comes out as \x0A and
    // the message stays on one line.
    if (byte >= 0x20 && byte < 0x7F) {
      out += *p;
    } else {
      // Room for the backslash, the x, two hexadecimal digits and the terminating zero.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

// `name` only labels messages, and `folder` is where relative paths start. `error` must not be
// null, as each failure handled here writes to it; on success it is left untouched.
std::unique_ptr<hostkit::MovieBuilder> ParseManifest(std::string_view text, const std::string& name,
                                                     const fs::path& folder, std::string* error,
                                                     std::vector<std::string>* reads) {
  try {
    const Json doc = Json::parse(text.begin(), text.end());
    // The reader is a temporary, and the builder it returns owns what it was given, so a Problem
    // thrown halfway also frees the partly filled builder.
    return ManifestReader(folder, reads).Read(doc);
  } catch (const Json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 2, column 3: ..."
    *error = name + ": " + ParserReason(e);
  } catch (const Json::exception& e) {
    // Any other refusal of the parser, such as a number past what a double
    // holds ("number overflow parsing '1e400'").
    *error = name + ": " + ParserReason(e);
  } catch (const Problem& p) {
    *error = name + ": " + (p.path.empty() ? "" : p.path + ": ") + p.message;
  } catch (const std::bad_alloc&) {
    *error = name + ": out of memory";
  }
  return nullptr;
}

std::unique_ptr<hostkit::MovieBuilder> LoadManifest(const std::string& path, std::string* error,
                                                    std::vector<std::string>* reads) {
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!ReadFileBytes(path, &bytes, &reason)) {
    *error = path + ": " + reason;
    return nullptr;
  }
  // A bare file name has no parent path, so "a.json" gives "." while "movies/a.json" gives
  // "movies".
  const fs::path folder = fs::path(path).has_parent_path() ? fs::path(path).parent_path() : fs::path(".");
  // The view points into `bytes`, which lives until the call returns. Its length is passed along,
  // so the file's data needs no terminating zero.
  return ParseManifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path, folder, error,
                       reads);
}

}  // namespace zorb::cli
