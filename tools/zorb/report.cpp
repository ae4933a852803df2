// zorb report CONTAINER [MOVIE] -o report.html: how soon the movie plays
// when downloaded, as one self-contained page with a chart.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "chunk_fate.h"
#include "cli_support.h"
#include "hostkit/tag_text.h"
#include "output_file.h"
#include "report_page.h"
#include "stream_figures.h"

namespace zorb::cli {

namespace {

const char* const kCommand = "report";
// The table of the largest chunks has this many rows.
constexpr size_t kLargestRows = 25;

struct ReportOptions {
  std::string container;
  std::string movie;
  std::string output;
  std::string rate = kDefaultRate;
  double latencyMs = 0;
};

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the movie's chunk `index` is one the container was made of: any
// for a movie; for a cast library only those it lists, the movie's other
// libraries being no part of it (a chunk it lists but did not write was
// dropped).
bool InScope(const container::Container& c, int32_t index) { return !c.isCastLibrary() || c.Find(index) != nullptr; }

// The curves: one point a score position, or for a longer score one a run
// of positions, the latest arrival of the run. Positions whose member the
// container does not hold have no point.
void ChartCurves(const container::StreamModel& model, const Link& link, ReportPage* page) {
  page->positions = model.positions();
  page->run = std::max<uint32_t>(1, (model.positions() + kMaxChartPoints - 1) / kMaxChartPoints);
  ChartPoint load, index;
  bool open = false;
  const auto close = [&] {
    if (open) {
      page->loadOrder.push_back(load);
      page->indexOrder.push_back(index);
    }
    open = false;
  };
  // No member plays before the player can start: one that came with the
  // initial load segment is drawn at the start, in either layout.
  const uint64_t start = model.startBytes();
  const uint64_t indexStart = model.indexOrderStartBytes();
  model.ForEachPosition([&](const container::MemberArrival& a) {
    if (a.record != -1) {
      const double seconds = link.SecondsFor(std::max(a.bytes, start));
      const double indexSeconds = link.SecondsFor(std::max(a.indexOrderBytes, indexStart));
      if (!open || seconds > load.seconds) load.label = MemberText(a);
      load.seconds = open ? std::max(load.seconds, seconds) : seconds;
      index.seconds = open ? std::max(index.seconds, indexSeconds) : indexSeconds;
      index.label = load.label;
      open = true;
    }
    load.position = index.position = a.position;
    if (a.position % page->run == 0) close();
  });
  close();
}

// The chunks by size, largest first, each with what was done to it. With
// the movie, every chunk it has in use (a dropped one too); without, every
// chunk the container lists.
void LargestChunks(StreamInputs& in, ReportPage* page) {
  container::Container& c = in.container;
  std::vector<ChunkRow> rows;
  std::vector<const hostkit::Member*> owners;
  if (in.movie != nullptr) owners = OwnersOf(*in.movie);
  const auto add = [&](int32_t index, const container::MapEntry* e, tav::Tag tag, uint64_t size) {
    ChunkRow r;
    r.index = index;
    r.tag = JsonText(hostkit::TagChars(tag));
    r.sourceBytes = size;
    if (in.movie != nullptr && static_cast<size_t>(index) < owners.size() && owners[size_t(index)] != nullptr) {
      const hostkit::Member& m = *owners[size_t(index)];
      const std::optional<hostkit::PropertyView> name = hostkit::LookUpProperty(m.properties, "name");
      r.member = std::to_string(m.ref.castLibNumber) + ":" + std::to_string(m.ref.memberNumber);
      if (name && name->kind == hostkit::PropertyKind::kString) r.member += " \"" + JsonText(name->text) + "\"";
    }
    if (e == nullptr) {
      r.how = "not in the container";
      r.what = "dropped by the media policy";
      rows.push_back(std::move(r));
      return;
    }
    container::Placement placement;
    if (const container::Status s = c.Locate(index, &placement); !s.ok()) Fail(kCommand, s.message);
    if (e->tag != tag) r.storedTag = JsonText(hostkit::TagChars(e->tag));
    r.how = WhereItWent(c, *e, placement);
    if (placement == container::Placement::kDataArea) r.storedBytes = e->compressedSize;
    if (placement == container::Placement::kSegment) {
      r.storedBytes = container::SegmentShare(c, e->uncompressedSize);
      r.shared = true;
      if (e->uncompressedSize != size) r.what = "written afresh for the load order";
    }
    if (placement == container::Placement::kNotWritten) r.what = "dropped by the media policy";
    if (in.movie != nullptr && placement != container::Placement::kNotWritten) {
      if (const std::string what = WhatBecameOfIt(*in.movie, owners, *e); !what.empty()) r.what = what;
    }
    rows.push_back(std::move(r));
  };
  // The largest by size first, so only they are described.
  struct Candidate {
    uint64_t size;
    int32_t index;
  };
  std::vector<Candidate> candidates;
  if (in.movie != nullptr) {
    for (int32_t i = 3; i < in.movie->chunkCount(); ++i) {
      const hostkit::Chunk* chunk = in.movie->ChunkAt(i);
      if (chunk != nullptr && InScope(c, i)) candidates.push_back({chunk->size(), i});
    }
  } else {
    for (const container::MapEntry& e : c.entries()) {
      if (e.index > container::kSegmentIndex) candidates.push_back({e.uncompressedSize, e.index});
    }
  }
  const size_t keep = std::min(candidates.size(), kLargestRows);
  std::partial_sort(
      candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.size != b.size ? a.size > b.size : a.index < b.index; });
  for (size_t i = 0; i < keep; ++i) {
    const int32_t index = candidates[i].index;
    const container::MapEntry* e = c.Find(index);
    add(index, e, in.movie != nullptr ? in.movie->ChunkAt(index)->tag : e->tag, candidates[i].size);
  }
  page->largest = std::move(rows);
}

// Given the movie: its bytes and the container's by the movie's tags. A
// chunk of the initial load segment counts its share of the segment's
// compressed bytes.
void BytesByKind(StreamInputs& in, ReportPage* page) {
  if (in.movie == nullptr) return;
  container::Container& c = in.container;
  std::map<tav::Tag, KindRow> kinds;
  for (int32_t i = 3; i < in.movie->chunkCount(); ++i) {
    const hostkit::Chunk* chunk = in.movie->ChunkAt(i);
    if (chunk == nullptr || !InScope(c, i)) continue;
    KindRow& k = kinds[chunk->tag];
    ++k.chunks;
    k.sourceBytes += chunk->size();
    const container::MapEntry* e = c.Find(i);
    if (e == nullptr) continue;
    container::Placement placement;
    if (const container::Status s = c.Locate(i, &placement); !s.ok()) Fail(kCommand, s.message);
    if (placement == container::Placement::kDataArea) k.storedBytes += e->compressedSize;
    if (placement == container::Placement::kSegment) {
      k.storedBytes += container::SegmentShare(c, e->uncompressedSize);
    }
  }
  for (auto& [tag, row] : kinds) {
    row.tag = JsonText(hostkit::TagChars(tag));
    page->kinds.push_back(row);
  }
  std::sort(page->kinds.begin(), page->kinds.end(),
            [](const KindRow& a, const KindRow& b) { return a.sourceBytes > b.sourceBytes; });
}

void RunReport(const ReportOptions& o, const CommonOptions& common) {
  const Link link = LinkOf(kCommand, o.rate, o.latencyMs);
  TempOutput out(kCommand, o.output, common.force, o.container);
  if (!out.ok()) Fail(kCommand, out.error());
  StreamInputs in;
  LoadStreamInputs(kCommand, o.container, o.movie, &in);
  const container::StreamModel& m = in.model;

  ReportPage page;
  page.title = JsonText(o.container == "-" ? "standard input" : BaseName(o.container));
  page.movieName = o.movie.empty() ? "" : JsonText(o.movie == "-" ? "standard input" : BaseName(o.movie));
  page.rate = RateText(link.bitsPerSecond);
  page.latencyMs = o.latencyMs;
  page.containerBytes = m.containerBytes();
  page.movieBytes = in.movieSize.bytes;
  page.movieGiven = in.movieSize.given;
  page.start = link.SecondsFor(m.startBytes());
  page.startBytes = m.startBytes();
  page.headerBytes = m.headerBytes();
  page.lastBytes = m.latest().position != 0 ? m.latest().bytes : m.startBytes();
  page.last = link.SecondsFor(page.lastBytes);
  if (m.latest().position != 0) {
    page.lastMember = "position " + std::to_string(m.latest().position) + ", " + MemberText(m.latest());
  }
  page.indexStart = link.SecondsFor(m.indexOrderStartBytes());
  page.indexLastBytes =
      m.indexOrderLatest().position != 0 ? m.indexOrderLatest().indexOrderBytes : m.indexOrderStartBytes();
  page.indexLast = link.SecondsFor(page.indexLastBytes);
  page.movieWhole = link.SecondsFor(in.movieSize.bytes);
  ChartCurves(m, link, &page);
  LargestChunks(in, &page);
  BytesByKind(in, &page);

  const std::string html = RenderReport(page);
  {
    std::ofstream file(out.path(), std::ios::binary | std::ios::trunc);
    file.write(html.data(), static_cast<std::streamsize>(html.size()));
    file.close();
    if (!file) Fail(kCommand, o.output + ": cannot be written: " + std::strerror(errno));
  }
  if (!out.Commit()) Fail(kCommand, out.error());
  if (!common.quiet) {
    std::fprintf(stderr, "%s: starts after %s at %s, every member after %s (index order: %s, movie file: %s)\n",
                 o.output.c_str(), SecondsText(page.start).c_str(), page.rate.c_str(), SecondsText(page.last).c_str(),
                 SecondsText(page.indexStart).c_str(), SecondsText(page.movieWhole).c_str());
  }
}

}  // namespace

void SetupReport(CLI::App& app, CommonOptions& common) {
  auto o = std::make_shared<ReportOptions>();
  CLI::App* sub = app.add_subcommand("report", "write a page showing how soon a container's movie plays");
  sub->add_option("CONTAINER", o->container, "the container (- for standard input)")->required();
  sub->add_option("MOVIE", o->movie,
                  "the movie it was made from: adds the bytes saved by kind of chunk, the chunks dropped, why "
                  "bitmaps stayed bitmaps, and the movie file's own size");
  sub->add_option("-o,--output", o->output, "the page to write (default: CONTAINER.html)");
  AddLinkOptions(sub, &o->rate, &o->latencyMs);
  AddSharedFlags(sub, common, kForce | kQuiet);
  SetExample(sub, "  zorb report movie.zorb movie.pkmv -o report.html --rate 2Mbit");
  sub->callback([o, &common]() {
    ReportOptions options = *o;
    if (options.output.empty()) {
      if (options.container == "-") {
        Fail(kCommand, "-: standard input has no name to name an output after; name one with -o", kExitUsage);
      }
      options.output = DefaultOutputName(options.container, ".html");
    }
    RunReport(options, common);
  });
}

}  // namespace zorb::cli
