// inspect --stream and report: when a player downloading a container can
// start and when each score position's member has arrived, checked against
// the container's own map and the movie it was made from.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli_fixture.h"
#include "container/container.h"
#include "hostkit/movie/movie_builder.h"
#include "support/files.h"

namespace zorb::cli {
namespace {

using nlohmann::json;
using test::ReadText;

class StreamTest : public CliTest {
 protected:
  // Members whose data chunks are written in the score's order: other (in
  // library 2), text, sound; plus a script whose "Lscr" rides in the initial
  // load segment.
  std::string Movie() {
    hostkit::MovieBuilder b(hostkit::ByteOrder::kBig);
    const int32_t one = b.AddCastLib("Internal", 2000);
    const int32_t two = b.AddCastLib("Extra", 2000);
    const auto text = b.AddMember(one, hostkit::MemberType::kText, {{"name", hostkit::Str{"title"}}});
    b.AddMemberChunk(text, "STXT", Bytes(3000, 'a'));
    const auto sound = b.AddMember(one, hostkit::MemberType::kSound);
    b.AddMemberChunk(sound, "snd ", Bytes(5000, 7));
    const auto script = b.AddMember(one, hostkit::MemberType::kScript);
    b.AddMemberChunk(script, "Lscr", Bytes(40, 1));
    const auto other = b.AddMember(two, hostkit::MemberType::kOther);
    b.AddMemberChunk(other, "XMED", Bytes(20000, 9));
    b.SetScoreOrder({other, text, script, sound});
    return Write(b, "movie.pkmv");
  }

  json Stream(std::vector<std::string> args) {
    args.insert(args.begin(), {"inspect", "--stream", "--json"});
    const Outcome o = Zorb(args);
    EXPECT_EQ(o.code, 0) << o.err;
    return json::parse(o.out);
  }

  // Where the stored bytes of a chunk end, counted from the container's start.
  static uint64_t EndOf(container::Container& c, int32_t index) {
    const container::MapEntry* e = c.Find(index);
    EXPECT_NE(e, nullptr);
    EXPECT_GE(e->offset, 0);
    return c.header().dataStart + static_cast<uint32_t>(e->offset) + e->compressedSize;
  }
};

TEST_F(StreamTest, EachMemberArrivesWithTheLastByteOfItsChunks) {
  const std::string movie = Movie();
  const std::string zorb = Path("movie.zorb").string();
  ASSERT_EQ(Zorb({"compress", movie, "-o", zorb, "-q"}).code, 0);
  container::Container c;
  ASSERT_TRUE(container::Container::OpenFile(zorb, &c).ok());
  std::shared_ptr<const hostkit::Movie> source;
  std::string error;
  ASSERT_EQ(hostkit::ReadMovieFile(movie, &source, &error), tav::kOk) << error;

  const json doc = Stream({zorb, movie, "--rate", "1M", "--latency", "50"});
  const uint64_t start = c.header().dataStart + c.Find(container::kSegmentIndex)->compressedSize;
  EXPECT_EQ(doc["container"]["start"]["bytes"], start);
  EXPECT_DOUBLE_EQ(doc["container"]["start"]["seconds"].get<double>(), 0.05 + start * 8 / 1e6);
  EXPECT_EQ(doc["container"]["bytes"], std::filesystem::file_size(zorb));
  EXPECT_EQ(doc["movieFile"]["bytes"], std::filesystem::file_size(movie));
  ASSERT_EQ(doc["scorePositions"], 4);
  ASSERT_EQ(doc["positions"].size(), 4u);

  // Each member's arrival from the movie's own key table and the map.
  uint64_t latest = 0;
  int latestPosition = 0;
  for (const json& p : doc["positions"]) {
    const hostkit::Member* m = source->FindMember({p["castLib"].get<int32_t>(), p["member"].get<int32_t>()});
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->chunks.size(), 1u);
    container::Placement where;
    ASSERT_TRUE(c.Locate(m->chunks[0].child, &where).ok());
    const uint64_t expected = where == container::Placement::kSegment ? start : EndOf(c, m->chunks[0].child);
    EXPECT_EQ(p["bytes"], expected) << p.dump();
    EXPECT_EQ(p["chunks"], 1);
    EXPECT_TRUE(p["inContainer"].get<bool>());
    if (expected > latest) latest = expected, latestPosition = p["position"].get<int>();
  }
  EXPECT_EQ(doc["positions"][0]["type"], "other");
  EXPECT_EQ(doc["positions"][1]["name"], "title");
  EXPECT_EQ(doc["positions"][2]["bytes"], start);  // the script, in the segment
  EXPECT_EQ(doc["container"]["lastMember"]["position"], latestPosition);
  EXPECT_EQ(doc["container"]["lastMember"]["bytes"], latest);

  // In index order the score order ("Sord", the highest index) comes last,
  // so a player starts only at the end: the gain is the whole download.
  const uint64_t indexStart = doc["indexOrder"]["start"]["bytes"].get<uint64_t>();
  EXPECT_LE(indexStart, doc["container"]["bytes"].get<uint64_t>());
  EXPECT_GT(indexStart, doc["container"]["bytes"].get<uint64_t>() - 64);
  EXPECT_GT(doc["gain"]["startSecondsSavedVsIndexOrder"].get<double>(), 0);

  // Without the movie, the movie file is the one expand rebuilds.
  ASSERT_EQ(Zorb({"expand", zorb, "-o", Path("again.pkmv").string(), "-q"}).code, 0);
  const json alone = Stream({zorb, "--latency", "50"});
  EXPECT_EQ(alone["movieFile"]["bytes"], std::filesystem::file_size(Path("again.pkmv")));
  EXPECT_EQ(alone["movieFile"]["size"], "as rebuilt from the container");
  EXPECT_EQ(alone["positions"], doc["positions"]);
  EXPECT_EQ(alone["rate"]["bitsPerSecond"], 1e6);  // the default rate
}

TEST_F(StreamTest, ACastLibraryArrivesInItsMemberOrder) {
  const std::string movie = Movie();
  const std::string zorb = Path("cast.zorb").string();
  ASSERT_EQ(Zorb({"compress", movie, "--cast", "1", "-o", zorb, "-q"}).code, 0);
  container::Container c;
  ASSERT_TRUE(container::Container::OpenFile(zorb, &c).ok());
  const json doc = Stream({zorb, movie});
  ASSERT_EQ(doc["order"], "member numbers");
  ASSERT_EQ(doc["positions"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(doc["positions"][i]["castLib"], 1);
    EXPECT_EQ(doc["positions"][i]["member"], i + 1);
  }
  EXPECT_EQ(doc["positions"][1]["type"], "sound");
  // The report tells of the library's chunks only: the other library's are
  // no part of the container, not dropped from it.
  ASSERT_EQ(Zorb({"report", zorb, movie, "-o", Path("cast.html").string(), "-q"}).code, 0);
  const std::string html = ReadText(Path("cast.html"));
  EXPECT_NE(html.find("<code>snd </code>"), std::string::npos);
  EXPECT_EQ(html.find("<code>XMED</code>"), std::string::npos);
  EXPECT_EQ(html.find("dropped by the media policy"), std::string::npos);
}

TEST_F(StreamTest, RatesAreReadAsWritten) {
  const std::string movie = Movie();
  const std::string zorb = Path("movie.zorb").string();
  ASSERT_EQ(Zorb({"compress", movie, "-o", zorb, "-q"}).code, 0);
  const struct {
    const char* rate;
    double bitsPerSecond;
  } good[] = {{"56k", 56e3},   {"1M", 1e6},      {"10Mbit", 1e7}, {"1.5Mbit/s", 1.5e6},
              {"2MB/s", 16e6}, {"125000B", 1e6}, {"3G", 3e9},     {"800bps", 800}};
  for (const auto& g : good) {
    const json doc = Stream({zorb, "--rate", g.rate});
    EXPECT_DOUBLE_EQ(doc["rate"]["bitsPerSecond"].get<double>(), g.bitsPerSecond) << g.rate;
    const uint64_t bytes = doc["container"]["whole"]["bytes"].get<uint64_t>();
    EXPECT_DOUBLE_EQ(doc["container"]["whole"]["seconds"].get<double>(), bytes * 8 / g.bitsPerSecond) << g.rate;
  }
  for (const char* bad : {"fast", "0", "-1M", "1Q", "M", "1e400"}) {
    const Outcome o = Zorb({"inspect", "--stream", zorb, "--rate", bad});
    EXPECT_EQ(o.code, 2) << bad << ": " << o.err;
    EXPECT_NE(o.err.find(std::string("--rate: \"") + bad + "\""), std::string::npos) << o.err;
  }
  Outcome late = Zorb({"inspect", "--stream", zorb, "--latency", "-5"});
  EXPECT_EQ(late.code, 2);
  EXPECT_NE(late.err.find("--latency: -5 is not from 0 to 3600000 milliseconds"), std::string::npos) << late.err;
  // The download flags mean nothing without --stream.
  Outcome o = Zorb({"inspect", zorb, "--rate", "1M"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("--rate is for --stream only"), std::string::npos) << o.err;
}

TEST_F(StreamTest, TheWrongFilesAreNamed) {
  const std::string movie = Movie();
  const std::string zorb = Path("movie.zorb").string();
  ASSERT_EQ(Zorb({"compress", movie, "-o", zorb, "-q"}).code, 0);
  Outcome o = Zorb({"inspect", "--stream", movie});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("is a movie, not a container"), std::string::npos) << o.err;
  // A movie the container was not made from.
  hostkit::MovieBuilder b(hostkit::ByteOrder::kBig);
  const int32_t lib = b.AddCastLib("Internal", 2000);
  const auto text = b.AddMember(lib, hostkit::MemberType::kText);
  b.AddMemberChunk(text, "STXT", Bytes(10, 'a'));
  b.SetScoreOrder({text});
  const std::string other = Write(b, "other.pkmv");
  for (const char* command : {"inspect", "report"}) {
    o = command == std::string("inspect") ? Zorb({"inspect", "--stream", zorb, other})
                                          : Zorb({"report", zorb, other, "-o", Path("r.html").string()});
    EXPECT_EQ(o.code, 1) << command;
    EXPECT_NE(o.err.find("was not made from " + other), std::string::npos) << o.err;
  }
  EXPECT_FALSE(std::filesystem::exists(Path("r.html")));
}

// The number of points of the polylines of class `curve` in a page, each
// with the count its data-points attribute says it has.
std::vector<size_t> CurvePoints(const std::string& html) {
  std::vector<size_t> counts;
  const std::string open = "<polyline class=\"curve\" data-points=\"";
  for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
    const size_t number = at + open.size();
    const std::string claimed = html.substr(number, html.find('"', number) - number);
    const size_t begin = html.find("points=\"", number) + 8;
    const std::string points = html.substr(begin, html.find('"', begin) - begin);
    const size_t n = points.empty() ? 0 : static_cast<size_t>(std::count(points.begin(), points.end(), ' ')) + 1;
    EXPECT_EQ(std::to_string(n), claimed);
    counts.push_back(n);
  }
  return counts;
}

TEST_F(StreamTest, TheReportIsOneSelfContainedPage) {
  const std::string movie = Movie();
  const std::string zorb = Path("movie.zorb").string();
  ASSERT_EQ(Zorb({"compress", movie, "-o", zorb, "-q"}).code, 0);
  Outcome o = Zorb({"report", zorb, movie, "--rate", "56k"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string html = ReadText(Path("movie.html"));  // named after the container
  // Index order, then the load order, in the wide chart and the phone's.
  EXPECT_EQ(CurvePoints(html), (std::vector<size_t>{4, 4, 4, 4}));
  EXPECT_NE(html.find("The player can start after"), std::string::npos);
  EXPECT_NE(html.find("at 56 kbit/s"), std::string::npos);
  EXPECT_NE(html.find("Bytes saved by kind of chunk"), std::string::npos);
  EXPECT_NE(html.find("<code>XMED</code>"), std::string::npos);
  // Nothing is fetched: no address, no external script, style or font.
  for (const char* outside : {"http:", "https:", "src=", "href=", "@import", "url("}) {
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  }
  // Without the movie the page still draws; an existing page needs -f.
  o = Zorb({"report", zorb, "-o", Path("movie.html").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(ReadText(Path("movie.html")), html);
  o = Zorb({"report", zorb, "-o", Path("movie.html").string(), "-f", "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string alone = ReadText(Path("movie.html"));
  EXPECT_EQ(alone.find("Bytes saved by kind of chunk"), std::string::npos);
  EXPECT_EQ(CurvePoints(alone), (std::vector<size_t>{4, 4, 4, 4}));
}

// The heights of a curve's points in the first chart, and of its start line.
std::vector<double> CurveHeights(const std::string& html, const std::string& curve) {
  const size_t group = html.find("<g class=\"" + curve + "\">");
  const size_t begin = html.find(" points=\"", group) + 9;
  std::vector<double> ys;
  std::istringstream in(html.substr(begin, html.find('"', begin) - begin));
  for (std::string point; in >> point;) ys.push_back(std::stod(point.substr(point.find(',') + 1)));
  return ys;
}
double StartHeight(const std::string& html) {
  const size_t at = html.find("y1=\"", html.find("<g class=\"start\">")) + 4;
  return std::stod(html.substr(at));
}

// A member that comes with the initial load segment (the script, its
// "Lscr" in the segment) is drawn at the start, never below it; and the few
// bytes by which index order's last member comes sooner are explained.
TEST_F(StreamTest, TheReportDrawsNoMemberBeforeTheStartAndSaysWhyIndexOrderEndsSooner) {
  const std::string movie = Movie();
  const std::string zorb = Path("movie.zorb").string();
  ASSERT_EQ(Zorb({"compress", movie, "-o", zorb, "-q"}).code, 0);
  ASSERT_EQ(Zorb({"report", zorb, movie, "--latency", "200", "-q"}).code, 0);
  const std::string html = ReadText(Path("movie.html"));
  const double start = StartHeight(html);  // a height in the SVG: larger is earlier
  for (const char* curve : {"load-order", "index-order"}) {
    const std::vector<double> ys = CurveHeights(html, curve);
    ASSERT_EQ(ys.size(), 4u) << curve;
    for (const double y : ys) EXPECT_LE(y, start + 0.05) << curve;
  }
  const json doc = Stream({zorb});
  const uint64_t last = doc["container"]["lastMember"]["bytes"];
  const uint64_t indexLast = doc["indexOrder"]["lastMember"]["bytes"];
  if (indexLast < last) {
    EXPECT_NE(html.find("that is " + std::to_string(last - indexLast) +
                        " bytes before the container's last member, since here a chunk of the initial load segment "
                        "counts only its share"),
              std::string::npos);
  }
}

TEST_F(StreamTest, ALongScoreIsDrawnInRunsOfPositions) {
  hostkit::MovieBuilder b(hostkit::ByteOrder::kLittle);
  const int32_t lib = b.AddCastLib("Internal", 2000);
  std::vector<tav::MemberRef> order;
  for (int i = 0; i < 4001; ++i) {
    const auto m = b.AddMember(lib, hostkit::MemberType::kOther);
    b.AddMemberChunk(m, "XMED", Bytes(8, static_cast<uint8_t>(i)));
    order.push_back(m);
  }
  b.SetScoreOrder(order);
  const std::string movie = Write(b, "long.pkmv");
  const std::string zorb = Path("long.zorb").string();
  ASSERT_EQ(Zorb({"compress", movie, "-o", zorb, "-q"}).code, 0);
  ASSERT_EQ(Zorb({"report", zorb, "-o", Path("long.html").string(), "-q"}).code, 0);
  const std::string html = ReadText(Path("long.html"));
  // 4001 positions in runs of 3: 1334 points, the last of one position.
  EXPECT_EQ(CurvePoints(html), (std::vector<size_t>{1334, 1334, 1334, 1334}));
  EXPECT_NE(html.find("each point stands for 3 positions in a row"), std::string::npos);
  // The last point is the last member's arrival: the right end of the chart.
  const json doc = Stream({zorb});
  EXPECT_EQ(doc["container"]["lastMember"]["position"], 4001);
}

}  // namespace
}  // namespace zorb::cli
