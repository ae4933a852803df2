/*
 * Turns a container's download model into times for one link and writes them as JSON or as a
 * table. LoadStreamInputs opens the container, builds the model and settles the movie's size,
 * while LinkOf checks the rate and latency and makes the Link. StreamJson then computes the
 * summary document, which both PrintStreamJson and PrintStream take. The printers walk the score
 * positions in the model themselves, so they must be given the same model and Link that the
 * document was made from. Bad input ends in Fail, and the code after such a call relies on it not
 * returning.
 */
#include "stream_figures.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "cli_support.h"
#include "hostkit/movie/movie_file.h"

namespace zorb::cli {

using nlohmann::ordered_json;

namespace {

const char* const kRateHelp =
    "the download rate: a number with an optional k, M or G (thousand, million, billion) and a unit; no unit, "
    "bit, bit/s or bps mean bits per second, B, B/s or byte bytes per second: 56k (a modem), 1M (the default, "
    "1 Mbit/s), 10Mbit, 2MB/s";

}  // namespace

// The parser writes through rate and latencyMs, so both must outlive parsing. default_str only
// sets what the help shows: the caller has to put kDefaultRate into *rate itself, since ParseRate
// refuses an empty text. The latency's range is checked later, in LinkOf.
void AddLinkOptions(CLI::App* sub, std::string* rate, double* latencyMs, const std::string& prefix) {
  sub->add_option("--rate", *rate, prefix + kRateHelp)->default_str(kDefaultRate);
  sub->add_option("--latency", *latencyMs, prefix + "milliseconds before the first byte arrives (default 0)")
      ->type_name("MS");
}

// Reads a number, then an optional multiplier letter, then a unit, and what remains must match a
// unit exactly. "2MB/s" goes 2, then 2,000,000 for M, then times 8 for "B/s": 16,000,000 bits per
// second. *bitsPerSecond is set only on success and *problem only on failure.
bool ParseRate(const std::string& text, double* bitsPerSecond, std::string* problem) {
  const auto fail = [&](const std::string& why) {
    *problem = "\"" + text + "\" " + why;
    return false;
  };
  size_t at = 0;
  // Moves at past a run of digits and returns how many there were, so the same step serves both
  // sides of the decimal point.
  const auto digits = [&] {
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - start;
  };
  size_t figures = digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    figures += digits();
  }
  // Digits on both sides of the point are counted together: ".5" and "5." pass, while "", "." and
  // "-1" have none and are refused.
  if (figures == 0) return fail("is not a rate; write it like 56k, 1M, 10Mbit or 2MB/s");
  // strtod gets only the digits and point already passed over, so exponents, hex, "inf" and "nan"
  // cannot slip in. "1e6" leaves "e6" behind, which matches no unit.
  double value = std::strtod(text.substr(0, at).c_str(), nullptr);
  std::string rest = text.substr(at);
  // The multiplier can be cut off before the unit is looked up because no unit begins with k, m or
  // g. Its case does not matter: "1m" is a million, as "1M" is.
  if (!rest.empty() && std::string("kKmMgG").find(rest[0]) != std::string::npos) {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
    value *= p == 'k' ? 1e3 : p == 'm' ? 1e6 : 1e9;
    rest.erase(0, 1);
  }
  // Case matters here, as it alone separates bits from bytes: "1Mb" is 1,000,000 bits per second
  // and "1MB" is 8,000,000. The empty unit makes a bare "56k" mean bits.
  static const char* const kBits[] = {"", "bit", "bits", "bit/s", "bits/s", "bps", "b", "b/s"};
  static const char* const kBytes[] = {"B", "B/s", "Bps", "byte", "bytes", "byte/s", "bytes/s"};
  bool known = false;
  for (const char* unit : kBits) known = known || rest == unit;
  for (const char* unit : kBytes) {
    if (rest == unit) {
      known = true;
      value *= 8;
    }
  }
  if (!known) return fail("is not a rate; write it like 56k, 1M, 10Mbit or 2MB/s");
  // The limit applies after the conversion to bits, so "125000GB/s" is exactly 1e15 and passes
  // while "126000GB/s" does not. A run of digits too long for a double becomes infinite and is
  // refused here.
  if (!(value > 0) || !std::isfinite(value) || value > 1e15) {
    return fail("is no rate a download can have: give more than 0 and at most 1000 Tbit/s");
  }
  *bitsPerSecond = value;
  return true;
}

Link LinkOf(const char* command, const std::string& rate, double latencyMs) {
  Link link;
  std::string problem;
  if (!ParseRate(rate, &link.bitsPerSecond, &problem)) Fail(command, "--rate: " + problem, kExitUsage);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
  // upper limit is one hour.
  if (!(latencyMs >= 0 && latencyMs <= 3600e3)) {
    char given[32];
    std::snprintf(given, sizeof given, "%g", latencyMs);
    Fail(command, std::string("--latency: ") + given + " is not from 0 to 3600000 milliseconds", kExitUsage);
  }
  link.latencySeconds = latencyMs / 1000;
  return link;
}

namespace {

// Keeps three significant digits and drops trailing zeros: 1.5 stays "1.5" and 2.0 becomes "2".
std::string Trimmed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

ordered_json Point(uint64_t bytes, const Link& link) { return {{"bytes", bytes}, {"seconds", link.SecondsFor(bytes)}}; }

// indexOrder chooses which layout's byte count is reported; it has to match the layout whose
// latest member is passed in.
ordered_json MemberJson(const container::MemberArrival& a, bool indexOrder, const Link& link) {
  ordered_json j = {{"position", a.position}, {"castLib", a.member.castLibNumber}, {"member", a.member.memberNumber}};
  if (!a.name.empty()) j["name"] = JsonText(a.name);
  const uint64_t bytes = indexOrder ? a.indexOrderBytes : a.bytes;
  j["bytes"] = bytes;
  j["seconds"] = link.SecondsFor(bytes);
  return j;
}

ordered_json PositionJson(const container::MemberArrival& a, const Link& link) {
  ordered_json j = {{"position", a.position},
                    {"castLib", a.member.castLibNumber},
                    {"member", a.member.memberNumber},
                    {"inContainer", a.record != -1}};
  // A record of -1 means the member is not in the container, so no sizes or times follow. Readers
  // of the JSON must look at inContainer before using those keys.
  if (a.record == -1) return j;
  if (const char* type = MemberTypeName(a.type); *type != '\0') j["type"] = type;
  if (!a.name.empty()) j["name"] = JsonText(a.name);
  j["chunks"] = a.chunks;
  j["bytes"] = a.bytes;
  j["seconds"] = link.SecondsFor(a.bytes);
  j["indexOrderBytes"] = a.indexOrderBytes;
  j["indexOrderSeconds"] = link.SecondsFor(a.indexOrderBytes);
  return j;
}

// A zero divisor gives 0, which stands for "no ratio"; an infinite value would be written as null
// in the JSON.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

std::string RateText(double bitsPerSecond) {
  if (bitsPerSecond >= 1e9) return Trimmed(bitsPerSecond / 1e9) + " Gbit/s";
  if (bitsPerSecond >= 1e6) return Trimmed(bitsPerSecond / 1e6) + " Mbit/s";
  if (bitsPerSecond >= 1e3) return Trimmed(bitsPerSecond / 1e3) + " kbit/s";
  return Trimmed(bitsPerSecond) + " bit/s";
}

// The larger the time, the coarser the unit: 3.14159 gives "3.142 s", 200 gives "3 min 20 s" and
// 7300 gives "2 h 02 min". A negative value, such as a saving that is really a loss, takes the
// first form whatever its size.
std::string SecondsText(double seconds) {
  char text[48];
  if (seconds < 10) {
    std::snprintf(text, sizeof text, "%.3f s", seconds);
  } else if (seconds < 120) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else if (seconds < 7200) {
    // Rounding comes before the split, so 179.7 becomes 180 and prints "3 min 00 s" rather than "2
    // min 60 s".
    const long s = std::lround(seconds);
    std::snprintf(text, sizeof text, "%ld min %02ld s", s / 60, s % 60);
  } else {
    const long m = std::lround(seconds / 60);
    std::snprintf(text, sizeof text, "%ld h %02ld min", m / 60, m % 60);
  }
  return text;
}

// An unlisted type gives "", never null: PositionJson then leaves the key out and the table shows
// a blank column.
const char* MemberTypeName(uint32_t type) {
  switch (type) {
    case 1:
      return "bitmap";
    case 2:
      return "sound";
    case 3:
      return "text";
    case 4:
      return "script";
    case 5:
      return "other";
    default:
      return "";
  }
}

std::string MemberText(const container::MemberArrival& a) {
  std::string text = std::to_string(a.member.castLibNumber) + ":" + std::to_string(a.member.memberNumber);
  if (!a.name.empty()) text += " \"" + JsonText(a.name) + "\"";
  return text;
}

ordered_json StreamJson(const container::StreamModel& model, const Link& link, const MovieFileSize& movie) {
  ordered_json doc;
  doc["kind"] = "stream";
  doc["rate"] = {{"bitsPerSecond", link.bitsPerSecond}, {"text", RateText(link.bitsPerSecond)}};
  doc["latencyMs"] = link.latencySeconds * 1000;
  doc["order"] = model.scoreOrdered() ? "score" : "member numbers";
  doc["scorePositions"] = model.positions();
  // ordered_json keeps its keys in a vector, so adding a key to doc can move the others. This
  // reference must not be used once "indexOrder" is added, nor i once "movieFile" is.
  ordered_json& c = doc["container"];
  c["bytes"] = model.containerBytes();
  c["headerBytes"] = model.headerBytes();
  c["segmentBytes"] = model.segmentBytes();
  c["start"] = Point(model.startBytes(), link);
  // Position 0 is taken to mean that there is no latest member, and the key is then left out.
  if (model.latest().position != 0) c["lastMember"] = MemberJson(model.latest(), false, link);
  c["whole"] = Point(model.containerBytes(), link);
  ordered_json& i = doc["indexOrder"];
  i["start"] = Point(model.indexOrderStartBytes(), link);
  if (model.indexOrderLatest().position != 0) i["lastMember"] = MemberJson(model.indexOrderLatest(), true, link);
  doc["movieFile"] = Point(movie.bytes, link);
  doc["movieFile"]["size"] = movie.given ? "of the movie file given" : "as rebuilt from the container";
  // How much sooner the movie starts: seconds saved, and how many times as
  // long the other layout takes.
  const double start = link.SecondsFor(model.startBytes());
  const double indexStart = link.SecondsFor(model.indexOrderStartBytes());
  const double movieWhole = link.SecondsFor(movie.bytes);
  // With starts of 2 s here and 5 s in index order, 3 s are saved and the ratio is 2.5. A negative
  // saving means the other layout starts sooner.
  doc["gain"] = {{"startSecondsSavedVsIndexOrder", indexStart - start},
                 {"startSecondsSavedVsMovieFile", movieWhole - start},
                 {"indexOrderStartTimesLonger", Ratio(indexStart, start)},
                 {"movieFileTimesLonger", Ratio(movieWhole, start)}};
  // A placeholder that PrintStreamJson replaces with the real list. It must stay null and keep
  // this key.
  doc["positions"] = nullptr;
  return doc;
}

// Writes the document up to the placeholder, then the positions one at a time, then the rest, so
// the full list is never held in memory. doc must come from StreamJson, since a missing
// placeholder is not handled.
void PrintStreamJson(const ordered_json& doc, const container::StreamModel& model, const Link& link) {
  const std::string text = doc.dump(2);
  // Must match the indented dump to the character, including the space after the colon. Quotes
  // inside string values are escaped, so a member's name cannot produce this text.
  const std::string place = "\"positions\": null";
  const size_t at = text.rfind(place);
  std::fwrite(text.data(), 1, at, stdout);
  std::printf("\"positions\": [");
  const char* separator = "";
  model.ForEachPosition([&](const container::MemberArrival& a) {
    // The separator is empty for the first position only, which leaves no trailing comma for a
    // JSON parser to reject.
    std::printf("%s\n    %s", separator, PositionJson(a, link).dump().c_str());
    separator = ",";
  });
  std::printf("%s]", model.positions() > 0 ? "\n  " : "");
  std::fwrite(text.data() + at + place.size(), 1, text.size() - at - place.size(), stdout);
  std::printf("\n");
}

// Only the movie's size and the gains are read from doc; the other figures are worked out again
// from model and link.
void PrintStream(const std::string& name, const ordered_json& doc, const container::StreamModel& model,
                 const Link& link) {
  const auto row = [&](const char* what, uint64_t bytes, const std::string& note) {
    std::printf("  %-34s %12llu  %12s%s\n", what, static_cast<unsigned long long>(bytes),
                SecondsText(link.SecondsFor(bytes)).c_str(), note.c_str());
  };
  std::printf("%s downloaded at %s after %g ms:\n", name.c_str(), RateText(link.bitsPerSecond).c_str(),
              link.latencySeconds * 1000);
  std::printf("  %-34s %12s  %12s\n", "", "bytes", "time");
  row("header and map", model.headerBytes(), "");
  row("player can start", model.startBytes(), "   (after the initial load segment)");
  if (model.latest().position != 0) {
    row("last member has arrived", model.latest().bytes,
        "   (position " + std::to_string(model.latest().position) + ", " + MemberText(model.latest()) + ")");
  }
  row("whole container", model.containerBytes(), "");
  std::printf("compared with:\n");
  row("index order: player can start", model.indexOrderStartBytes(), "");
  // The last member to arrive may differ between the layouts, so this row uses the index-order
  // model's own latest member and its indexOrderBytes.
  if (model.indexOrderLatest().position != 0) {
    row("index order: last member", model.indexOrderLatest().indexOrderBytes,
        "   (position " + std::to_string(model.indexOrderLatest().position) + ")");
  }
  const uint64_t movie = doc["movieFile"]["bytes"].get<uint64_t>();
  row("the movie file, needed whole", movie, "   (" + doc["movieFile"]["size"].get<std::string>() + ")");
  const auto& gain = doc["gain"];
  std::printf(
      "the player starts %s sooner than in index order (x%.2f) and %s sooner than from the movie file (x%.2f)\n",
      SecondsText(gain["startSecondsSavedVsIndexOrder"].get<double>()).c_str(),
      gain["indexOrderStartTimesLonger"].get<double>(),
      SecondsText(gain["startSecondsSavedVsMovieFile"].get<double>()).c_str(),
      gain["movieFileTimesLonger"].get<double>());
  std::printf("%u score positions (%s):\n", model.positions(),
              model.scoreOrdered() ? "the score's order" : "the cast library's member numbers");
  if (model.positions() == 0) return;
  std::printf("  %8s  %-28s %-7s %6s %12s %11s %11s\n", "position", "member", "type", "chunks", "bytes", "time",
              "index order");
  model.ForEachPosition([&](const container::MemberArrival& a) {
    if (a.record == -1) {
      std::printf("  %8u  %-28s not in the container\n", a.position, MemberText(a).c_str());
      return;
    }
    std::printf("  %8u  %-28s %-7s %6u %12llu %11s %11s\n", a.position, MemberText(a).c_str(), MemberTypeName(a.type),
                a.chunks, static_cast<unsigned long long>(a.bytes), SecondsText(link.SecondsFor(a.bytes)).c_str(),
                SecondsText(link.SecondsFor(a.indexOrderBytes)).c_str());
  });
}

// Returns the first mismatch found, or "" when there is none. The comparison is by index, tag and
// size, not by content, and chunks that only the movie has are not reported.
std::string SourceProblem(const hostkit::Movie& movie, container::Container& c) {
  for (const container::MapEntry& e : c.entries()) {
    // These entries are not looked up in the movie, so their absence there is no mismatch.
    if (e.index <= container::kSegmentIndex || e.offset < 0) continue;
    const hostkit::Chunk* chunk = movie.ChunkAt(e.index);
    if (chunk == nullptr) return container::ChunkName(e.index, e.tag) + " is not in the movie";
    // A chunk may be written empty (text the module clears); any other size
    // it keeps under its own tag is the source's.
    if (chunk->tag == e.tag && e.uncompressedSize != 0 && chunk->size() != e.uncompressedSize) {
      return container::ChunkName(e.index, e.tag) + " has " + std::to_string(chunk->size()) +
             " bytes in the movie and " + std::to_string(e.uncompressedSize) + " in the container";
    }
  }
  return "";
}

// Fills out in order: container, model, movie size, then the movie if a path is given. Without
// one, out->movie is left as it was, so callers must not count on it.
void LoadStreamInputs(const char* command, const std::string& containerPath, const std::string& moviePath,
                      StreamInputs* out) {
  const std::string path = ReadableInput(command, containerPath);
  RequireKind(command, path, FileKind::kContainer);
  if (const container::Status s = container::Container::OpenFile(path, &out->container); !s.ok()) {
    Fail(command, containerPath + ": " + s.message);
  }
  if (const container::Status s = container::StreamModel::Make(out->container, &out->model); !s.ok()) {
    Fail(command, containerPath + ": " + s.message);
  }
  // The size rebuilt from the container stands unless a movie is given; the flag decides how
  // StreamJson words its origin.
  out->movieSize = {out->model.rebuiltMovieBytes(), false};
  if (moviePath.empty()) return;
  const std::string movie = ReadableInput(command, moviePath);
  RequireKind(command, movie, FileKind::kMovie);
  std::string error;
  if (const tav::Result r = hostkit::ReadMovieFile(movie, &out->movie, &error); r != tav::kOk) Fail(command, error);
  // Runs before the file's size is taken, so the comparison never uses a movie that fails this
  // check.
  if (const std::string problem = SourceProblem(*out->movie, out->container); !problem.empty()) {
    Fail(command, containerPath + " was not made from " + moviePath + ": " + problem);
  }
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(movie, ec);
  // On failure file_size returns the largest uintmax_t, so ec has to be checked before size is
  // used.
  if (ec) Fail(command, moviePath + ": " + ec.message());
  out->movieSize = {static_cast<uint64_t>(size), true};
}

}  // namespace zorb::cli
