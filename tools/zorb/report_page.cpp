/*
 * Renders a filled ReportPage as one HTML page in a string, with style, script, chart data and
 * drawings all inline, so the page loads nothing else. RenderReport puts the sections together in
 * page order. Chart fixes its scales in its constructor and then draws from them; it is built
 * twice, for a wide and a narrow frame, and the style sheet shows one of the two by page width.
 * Strings are joined as HTML without a further pass, so plain text has to go through Escaped
 * exactly once on its way in. The class names, element ids and the order of the JSON fields tie
 * the markup to the style and the script, and change only together.
 */
#include "report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "stream_figures.h"

namespace zorb::cli {

namespace {

// A chart's frame, in the SVG's own units; the SVG scales to the page's
// width. The wide one is for a page of 760 pixels or more, where its text
// of 15 units is 11 pixels or more; below that the narrow one, drawn for
// a phone's 390, with short labels, keeps its text as large.
struct Frame {
  // The SVG element's id and the prefix of its title's id; it has to differ between frames, since
  // both charts stand in the same page.
  const char* id;
  // The last four are coordinates of the plot's edges, not margin widths: the wide frame plots
  // from 78 to 944 across and from 28 to 378 down.
  double width, height, left, right, top, bottom;
  // The number of parts aimed at along the position axis; NiceStep rounds the step up, so there
  // are often fewer.
  int xTicks;
  // Picks the class the style sheet shows or hides by page width, and the shorter labels.
  bool narrow;
};
// The plot is 866 by 350 units; the rest holds the tick texts and axis labels on the left and
// below, and the readout above.
constexpr Frame kWide = {"chart", 960, 440, 78, 944, 28, 378, 8, false};
constexpr Frame kNarrow = {"chart-narrow", 390, 400, 46, 380, 30, 338, 4, true};
// Up to this many points a curve also gets a dot with a tooltip.
constexpr size_t kDotsUpTo = 60;

// Makes plain text fit for element content and for quoted attributes. Bytes outside these five
// characters pass unchanged, so UTF-8 stays whole. Text that is HTML already must not come here: a
// second pass turns &amp; into &amp;amp;.
std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// 1234567 as "1,234,567".
std::string Grouped(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: with 7 digits,
    // before the second (6 left) and the fifth (3 left). The test for i > 0 keeps "123" from
    // starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Text longer than 47 characters is cut off by snprintf rather than overrunning the buffer.
std::string Fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Returns HTML with entities, so the result goes into a cell as it is, not through Escaped. A
// whole of zero has no percentage and gives a dash instead of a division by zero.
std::string Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "&ndash;";
  return Fixed(100.0 * static_cast<double>(part) / static_cast<double>(whole), 1) + "&nbsp;%";
}

// A tick step of 1, 2 or 5 times a power of ten that cuts `span` into
// about `count` parts.
double NiceStep(double span, int count) {
  // The logarithm below needs a number above zero.
  if (span <= 0) return 1;
  const double raw = span / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  // Takes the first candidate not below the raw step, so the parts never exceed `count`. A span of
  // 162 in 5 parts: raw 32.4, power 10, and 10 and 20 are too small, so the step is 50.
  for (const double m : {1.0, 2.0, 5.0}) {
    if (m * power >= raw) return m * power;
  }
  // Reached when the raw step lies above 5 times the power: raw 7 gives 10.
  return 10 * power;
}

std::string TickText(double value, double step) {
  // Just enough decimals to tell neighbouring ticks apart: a step of 0.5 gives ceil(0.30) = 1, a
  // step of 0.02 gives ceil(1.70) = 2.
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
  return Fixed(value, decimals);
}

class Chart {
 public:
  // Settles both scales, which the drawing methods then only read; both axes must end up with a
  // span above zero, since X and Y divide by it.
  Chart(const ReportPage& p, const Frame& f) : p_(p), f_(f) {
    // The floor of 1e-6 keeps the time axis from having no height when all the times are zero.
    const double shown = std::max({p.last, p.indexLast, p.start, 1e-6});
    // The movie file's line is drawn when it fits without flattening the
    // curves; else it is named at the top edge.
    movieOnChart_ = p.movieWhole <= 1.6 * shown;
    // Leaves 8% of headroom. With curves up to 100 s and a movie file of 150 s, 150 is within 160,
    // so the line is drawn and the top is 162 s.
    const double top = (movieOnChart_ ? std::max(shown, p.movieWhole) : shown) * 1.08;
    // Long downloads read better in minutes or hours.
    if (top > 3 * 3600) {
      unit_ = 3600, unitName_ = "hours";
    } else if (top > 180) {
      unit_ = 60, unitName_ = "minutes";
    }
    // The step is chosen in the unit shown and then turned back into seconds, so ticks fall on
    // round minutes or hours. A top of 400 s is 6.67 minutes: the raw step 1.33 becomes 2 minutes,
    // or 120 s.
    yStep_ = NiceStep(top / unit_, 5) * unit_;
    // Rounds up to a whole number of steps, so the topmost grid line is the plot's edge: 400 s
    // with a step of 120 s gives 480 s.
    yMax_ = std::ceil(top / yStep_) * yStep_;
    // With one position or none, 1 to 1 would be an empty span that X divides by; half a position
    // on each side puts position 1 in the middle.
    xMin_ = p.positions <= 1 ? 0.5 : 1;
    xMax_ = p.positions <= 1 ? 1.5 : p.positions;
  }

  // SVG paints in document order, so what is added later lies on top: grid and axes first, then
  // the level lines, the curves, and last the guide and the readout.
  std::string Svg() const {
    std::string s;
    s += "<svg id=\"" + std::string(f_.id) + "\" class=\"chart" + (f_.narrow ? " narrow" : " wide") +
         "\" viewBox=\"0 0 " + Fixed(f_.width, 0) + " " + Fixed(f_.height, 0) + "\" role=\"img\" aria-labelledby=\"" +
         f_.id + "-title\" preserveAspectRatio=\"xMidYMid meet\">\n";
    s += "<title id=\"" + std::string(f_.id) + "-title\">Arrival time against score position at " + Escaped(p_.rate) +
         "</title>\n";
    s += Grid();
    s += Axes();
    if (movieOnChart_) {
      // Line escapes its label, so the text is passed plain here; the branch below writes its own
      // element and escapes for itself.
      s += Line("movie-file", Y(p_.movieWhole), "movie file, whole: " + SecondsText(p_.movieWhole));
    } else {
      s += "<text class=\"off-chart\" x=\"" + Fixed(f_.right - 4, 1) + "\" y=\"" + Fixed(f_.top + 14, 1) +
           "\" text-anchor=\"end\">&#8593; movie file" + (f_.narrow ? ": " : ", downloaded whole: ") +
           Escaped(SecondsText(p_.movieWhole)) + (f_.narrow ? "" : " (above the chart)") + "</text>\n";
    }
    s += Line("start", Y(p_.start), "player can start: " + SecondsText(p_.start));
    // Drawn before the load order, which therefore stays visible where the two curves meet.
    s += Curve("index-order", p_.indexOrder);
    s += Curve("load-order", p_.loadOrder);
    // Starts hidden and without a place; the script sets both x values and shows it while the
    // pointer is over the chart.
    s += "<line class=\"guide\" x1=\"0\" x2=\"0\" y1=\"" + Fixed(f_.top, 1) + "\" y2=\"" + Fixed(f_.bottom, 1) +
         "\" visibility=\"hidden\"/>\n";
    // Empty until the script fills it. It sits 10 units above the plot, clear of the curves.
    s += "<text class=\"readout\" x=\"" + Fixed(f_.left + 8, 1) + "\" y=\"" + Fixed(f_.top - 10, 1) + "\"></text>\n";
    s += "</svg>\n";
    return s;
  }

 private:
  // Linear from xMin_ at the left edge to xMax_ at the right. In the wide frame with 101
  // positions, position 51 is halfway: 78 + 0.5 * 866 = 511.
  double X(double position) const { return f_.left + (position - xMin_) / (xMax_ - xMin_) * (f_.right - f_.left); }
  // SVG's y grows downwards, so time is taken off the bottom edge. Anything above yMax_ is held at
  // the top edge instead of leaving the plot. With yMax_ at 200 s, 100 s in the wide frame is 378
  // - 175 = 203.
  double Y(double seconds) const { return f_.bottom - std::min(seconds, yMax_) / yMax_ * (f_.bottom - f_.top); }

  std::string Grid() const {
    std::string s = "<g class=\"grid\">\n";
    // Repeated adding gathers rounding error; the extra half step keeps it from losing the top
    // line and is too small to let in another. Axes loops the same way, so each line gets its tick
    // text.
    for (double v = 0; v <= yMax_ + yStep_ / 2; v += yStep_) {
      s += "<line x1=\"" + Fixed(f_.left, 1) + "\" x2=\"" + Fixed(f_.right, 1) + "\" y1=\"" + Fixed(Y(v), 1) +
           "\" y2=\"" + Fixed(Y(v), 1) + "\"/>\n";
    }
    return s + "</g>\n";
  }

  std::string Axes() const {
    std::string s = "<g class=\"axis\">\n";
    s += "<line x1=\"" + Fixed(f_.left, 1) + "\" x2=\"" + Fixed(f_.right, 1) + "\" y1=\"" + Fixed(f_.bottom, 1) +
         "\" y2=\"" + Fixed(f_.bottom, 1) + "\"/>\n";
    s += "<line x1=\"" + Fixed(f_.left, 1) + "\" x2=\"" + Fixed(f_.left, 1) + "\" y1=\"" + Fixed(f_.top, 1) +
         "\" y2=\"" + Fixed(f_.bottom, 1) + "\"/>\n";
    for (double v = 0; v <= yMax_ + yStep_ / 2; v += yStep_) {
      // The place comes from seconds, the text from the shown unit: with minutes, 120 s is written
      // as 2. The 4 units down bring the text level with its grid line.
      s += "<text class=\"tick\" x=\"" + Fixed(f_.left - 6, 1) + "\" y=\"" + Fixed(Y(v) + 4, 1) +
           "\" text-anchor=\"end\">" + TickText(v / unit_, yStep_ / unit_) + "</text>\n";
    }
    // Positions are whole numbers, so a step below 1 would repeat labels once cast to an integer.
    const double xStep = std::max(1.0, NiceStep(xMax_ - xMin_, f_.xTicks));
    // Positions count from 1, so there is no tick at 0. A step of 2 or more starts at the step
    // itself and keeps to its multiples: 100 positions in the wide frame give 20, 40, up to 100. A
    // step of 1 starts at 1.
    for (double v = xStep >= 2 ? xStep : 1; v <= xMax_ + 1e-9; v += xStep) {
      s += "<text class=\"tick\" x=\"" + Fixed(X(v), 1) + "\" y=\"" + Fixed(f_.bottom + 20, 1) +
           "\" text-anchor=\"middle\">" + Grouped(static_cast<uint64_t>(v)) + "</text>\n";
    }
    s += "<text class=\"label\" x=\"" + Fixed((f_.left + f_.right) / 2, 1) + "\" y=\"" + Fixed(f_.height - 12, 1) +
         "\" text-anchor=\"middle\">" +
         (f_.narrow ? "score position" : "score position (the order playback uses the members)") + "</text>\n";
    // The translation moves the origin to the middle of the axis before the rotation, so the text
    // turns about its own centre and reads upwards.
    s += "<text class=\"label\" transform=\"translate(" + Fixed(f_.narrow ? 12 : 18, 0) + " " +
         Fixed((f_.top + f_.bottom) / 2, 1) + ") rotate(-90)\" text-anchor=\"middle\">" + std::string(unitName_) +
         (f_.narrow ? " until it has arrived" : " until the member has arrived") + "</text>\n";
    return s + "</g>\n";
  }

  // A level line across the plot with its label just above the right end. Takes plain text for the
  // label and a y already converted by Y.
  std::string Line(const char* cls, double y, const std::string& label) const {
    return "<g class=\"" + std::string(cls) + "\"><line x1=\"" + Fixed(f_.left, 1) + "\" x2=\"" + Fixed(f_.right, 1) +
           "\" y1=\"" + Fixed(y, 1) + "\" y2=\"" + Fixed(y, 1) + "\"/><text x=\"" + Fixed(f_.right - 4, 1) + "\" y=\"" +
           Fixed(y - 6, 1) + "\" text-anchor=\"end\">" + Escaped(label) + "</text></g>\n";
  }

  // With no points it still writes an empty polyline, which the script looks up in every chart and
  // expects to find.
  std::string Curve(const char* cls, const std::vector<ChartPoint>& points) const {
    std::string s = "<g class=\"" + std::string(cls) + "\">\n<polyline class=\"curve\" data-points=\"" +
                    std::to_string(points.size()) + "\" points=\"";
    // The points keep the order of the vector: the script matches the nth pair of the load order's
    // polyline to the nth row of ChartData.
    for (size_t i = 0; i < points.size(); ++i) {
      if (i > 0) s += ' ';
      s += Fixed(X(points[i].position), 1) + "," + Fixed(Y(points[i].seconds), 1);
    }
    s += "\"/>\n";
    if (points.size() <= kDotsUpTo) {
      for (const ChartPoint& pt : points) {
        s += "<circle cx=\"" + Fixed(X(pt.position), 1) + "\" cy=\"" + Fixed(Y(pt.seconds), 1) +
             "\" r=\"4\"><title>position " + std::to_string(pt.position) + ", " + Escaped(pt.label) + ": " +
             Escaped(SecondsText(pt.seconds)) + "</title></circle>\n";
      }
    }
    return s + "</g>\n";
  }

  // Both are references, so the page and the frame must outlive the chart.
  const ReportPage& p_;
  const Frame& f_;
  bool movieOnChart_ = true;
  // All in seconds or positions; yMax_ and yStep_ stay in seconds even when the axis shows minutes
  // or hours.
  double yMax_ = 1, yStep_ = 1, xMin_ = 1, xMax_ = 2;
  double unit_ = 1;  // seconds per unit of the time axis
  const char* unitName_ = "seconds";
};

// The selectors match classes written by Chart, Card, Legend and Cell, so a renamed class must
// change in both places. The 759 pixel rule swaps the wide chart for the narrow one.
const char* const kStyle = R"(
:root { --ink: #1f2328; --muted: #59636e; --line: #d1d9e0; --load: #0969da; --index: #bc4c00; --movie: #6e7781;
        --start: #1a7f37; --card: #f6f8fa; }
* { box-sizing: border-box; }
body { margin: 0; font: 16px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif;
       color: var(--ink); background: #fff; }
main { max-width: 1200px; margin: 0 auto; padding: 20px 24px 40px; }
h1 { font-size: 1.5rem; margin: 0 0 4px; word-break: break-all; }
h2 { font-size: 1.15rem; margin: 32px 0 8px; }
.sub { color: var(--muted); margin: 0 0 16px; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(220px, 1fr)); gap: 12px; }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: 12px 14px; }
.card .what { color: var(--muted); font-size: .9rem; }
.card .big { font-size: 1.9rem; font-weight: 650; line-height: 1.2; font-variant-numeric: tabular-nums; }
.card .note { color: var(--muted); font-size: .85rem; }
.card.start .big { color: var(--start); }
.legend { display: flex; flex-wrap: wrap; gap: 6px 18px; margin: 12px 0 4px; font-size: .9rem; }
.legend span::before { content: ""; display: inline-block; width: 22px; height: 0; margin-right: 6px;
                       vertical-align: middle; border-top: 3px solid var(--c); }
.legend .dash::before { border-top-style: dashed; }
figure { margin: 0; }
figcaption { color: var(--muted); font-size: .85rem; }
svg { width: 100%; height: auto; display: block; }
svg text { font-size: 15px; fill: var(--ink); }
svg .label { font-size: 16px; fill: var(--muted); }
svg.narrow { display: none; max-width: 560px; margin: 0 auto; }
svg.narrow text { font-size: 13px; }
svg.narrow .label { font-size: 13px; }
.grid line { stroke: #eef1f4; }
.axis line { stroke: var(--muted); }
.curve { fill: none; stroke-width: 2.5; stroke-linejoin: round; }
.load-order .curve { stroke: var(--load); }
.load-order circle { fill: var(--load); }
.index-order .curve { stroke: var(--index); stroke-width: 2; }
.index-order circle { fill: var(--index); }
.movie-file line { stroke: var(--movie); stroke-width: 2; }
.movie-file text, .off-chart { fill: var(--movie); }
.start line { stroke: var(--start); stroke-width: 2; stroke-dasharray: 7 5; }
.start text { fill: var(--start); font-weight: 600; }
.guide { stroke: var(--muted); stroke-dasharray: 3 3; }
.readout { font-weight: 600; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; font-size: .92rem; }
th, td { text-align: left; padding: 6px 10px; border-bottom: 1px solid var(--line); vertical-align: top; }
th { background: var(--card); white-space: nowrap; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
code { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: .9em; }
footer { margin-top: 32px; color: var(--muted); font-size: .85rem; }
@media (max-width: 759px) {
  svg.wide { display: none; }
  svg.narrow { display: block; }
}
/* A phone: the tables' rows become blocks, each cell under its column's
   name, so no column is lost off the edge. */
@media (max-width: 600px) {
  main { padding: 12px; }
  .card .big { font-size: 1.5rem; }
  table.cells, table.cells tbody, table.cells tr, table.cells td, table.cells th { display: block; }
  table.cells tr:first-child { display: none; }
  table.cells tr { border-bottom: 1px solid var(--line); padding: 4px 0; }
  table.cells td, table.cells th { border: 0; padding: 2px 4px; text-align: left; white-space: normal;
                                   background: none; overflow-wrap: anywhere; }
  table.cells td::before, table.cells th::before { content: attr(data-label); display: inline-block;
                                                   min-width: 7.5em; color: var(--muted); font-weight: 400; }
}
)";

// The readout under the pointer: the nearest point's position, member and
// times. The page reads whole without it.
const char* const kScript = R"(
(function () {
  var data = JSON.parse(document.getElementById('chart-data').textContent);
  Array.prototype.forEach.call(document.querySelectorAll('svg.chart'), function (svg) {
    var guide = svg.querySelector('.guide');
    var readout = svg.querySelector('.readout');
    var line = svg.querySelector('.load-order .curve');
    var xs = line.getAttribute('points').trim().split(/\s+/).filter(Boolean).map(function (p) {
      return parseFloat(p.split(',')[0]);
    });
    function show(evt) {
      if (!xs.length) return;
      var box = svg.getBoundingClientRect();
      var x = (evt.clientX - box.left) / box.width * svg.viewBox.baseVal.width;
      var best = 0;
      for (var i = 1; i < xs.length; i++) if (Math.abs(xs[i] - x) < Math.abs(xs[best] - x)) best = i;
      var p = data[best];
      guide.setAttribute('x1', xs[best]);
      guide.setAttribute('x2', xs[best]);
      guide.setAttribute('visibility', 'visible');
      readout.textContent = 'position ' + p[0] + (p[2] ? ', ' + p[2] : '') + ': ' + p[1].toFixed(3) +
          ' s (index order ' + p[3].toFixed(3) + ' s)';
    }
    svg.addEventListener('pointermove', show);
    svg.addEventListener('pointerleave', function () {
      guide.setAttribute('visibility', 'hidden');
      readout.textContent = '';
    });
  });
  document.documentElement.setAttribute('data-chart', 'ready');
})();
)";

// The three texts go in as HTML, which lets notes carry entities; the caller escapes whatever is
// plain.
std::string Card(const char* cls, const std::string& what, const std::string& big, const std::string& note) {
  return "<div class=\"card " + std::string(cls) + "\"><div class=\"what\">" + what + "</div><div class=\"big\">" +
         big + "</div><div class=\"note\">" + note + "</div></div>\n";
}

// How many times as long, as HTML: 32.4 over 10 gives 3.2, while ratios from 10 up lose the
// decimal. A shorter time of zero gives an empty string instead of a division.
std::string Times(double longer, double shorter) {
  if (shorter <= 0) return "";
  return "&times;" + Fixed(longer / shorter, longer / shorter >= 10 ? 0 : 1);
}

// One row for each point of the load order: position, seconds, label, index-order seconds. The
// script reads these fields by number. Labels go in unescaped, since a script element does not
// decode entities and the script shows them through textContent.
std::string ChartData(const ReportPage& p) {
  nlohmann::json rows = nlohmann::json::array();
  for (size_t i = 0; i < p.loadOrder.size(); ++i) {
    // ChartCurves adds to both curves in pairs, so the indexes match; the check keeps the read
    // within bounds for a shorter index order.
    const double indexSeconds = i < p.indexOrder.size() ? p.indexOrder[i].seconds : 0;
    rows.push_back({p.loadOrder[i].position, p.loadOrder[i].seconds, p.loadOrder[i].label, indexSeconds});
  }
  std::string text = rows.dump(-1, ' ', true);
  // Nothing in it may close the script element.
  std::string out;
  for (const char ch : text) out += ch == '<' ? std::string("\\u003c") : std::string(1, ch);
  return out;
}

std::string Summary(const ReportPage& p) {
  std::string s = "<section class=\"cards\" aria-label=\"summary\">\n";
  // startBytes includes the header, so the difference is the segment alone; the numbers are
  // unsigned and rely on that.
  s += Card("start", "The player can start after", Escaped(SecondsText(p.start)),
            Grouped(p.startBytes) + " bytes: the header with its chunk map (" + Grouped(p.headerBytes) +
                ") and the initial load segment (" + Grouped(p.startBytes - p.headerBytes) + ")");
  s += Card("last", "Every member of the score has arrived after", Escaped(SecondsText(p.last)),
            p.positions == 0 ? "the container has no score positions"
                             : Grouped(p.lastBytes) + " bytes; the last is " + Escaped(p.lastMember));
  // Index order counts each chunk of the segment by its share of the
  // segment's compressed bytes, without the segment's own framing (each
  // chunk's index and size), so its last member can come a few bytes
  // before the container's: said, rather than left to puzzle.
  std::string framing;
  // The test also keeps the unsigned subtraction from wrapping; otherwise the note ends without
  // this part.
  if (p.indexLastBytes < p.lastBytes) {
    framing = "; that is " + Grouped(p.lastBytes - p.indexLastBytes) +
              " bytes before the container's last member, since here a chunk of the initial load segment counts "
              "only its share of the segment's compressed bytes, not the index and size fields the segment keeps "
              "for each";
  }
  s += Card(
      "index", "The same chunks in index order would start after", Escaped(SecondsText(p.indexStart)),
      Times(p.indexStart, p.start) + " as long; every member after " + Escaped(SecondsText(p.indexLast)) + framing);
  s += Card("movie", "The movie file, downloaded whole, takes", Escaped(SecondsText(p.movieWhole)),
            Times(p.movieWhole, p.start) + " as long as the start; " + Grouped(p.movieBytes) + " bytes" +
                (p.movieGiven ? "" : ", as rebuilt from the container"));
  return s + "</section>\n";
}

std::string Legend(const ReportPage& p) {
  // Each entry hands its colour to the style sheet through the --c property, which draws the
  // sample line; the dash class matches the dashed start line in the chart.
  std::string s = "<div class=\"legend\">";
  s += "<span style=\"--c: var(--load)\">this container (load order)</span>";
  s += "<span style=\"--c: var(--index)\">the same chunks in index order</span>";
  s += "<span style=\"--c: var(--movie)\">the movie file, downloaded whole</span>";
  s += "<span class=\"dash\" style=\"--c: var(--start)\">the player can start</span>";
  (void)p;
  return s + "</div>\n";
}

// A cell under its column's name, which a phone shows beside it.
std::string Cell(const char* label, const std::string& html, bool number = false, const char* tag = "td") {
  return "<" + std::string(tag) + (number ? " class=\"n\"" : "") + " data-label=\"" + label + "\">" + html + "</" +
         tag + ">";
}

std::string LargestTable(const ReportPage& p) {
  // Without the movie the sizes come from the container's own list, so the column is named for the
  // expanded size.
  const char* source = p.movieGiven ? "in the movie" : "expanded";
  std::string s =
      "<h2>The largest chunks, and what was done to each</h2>\n<div class=\"scroll\"><table class=\"cells\">\n";
  // The names must stay the table's first row: on a phone the style hides that row and shows each
  // cell's data-label instead.
  s +=
      "<tr><th class=\"n\">chunk</th><th>tag</th><th>member</th><th class=\"n\">" + std::string(source) +
      "</th><th class=\"n\">stored</th><th class=\"n\">stored / size</th><th>how</th><th>what became of it</th></tr>\n";
  for (const ChunkRow& r : p.largest) {
    std::string tag = "<code>" + Escaped(r.tag) + "</code>";
    // storedTag is filled only when the container holds the chunk under another tag, so an arrow
    // marks a changed chunk.
    if (!r.storedTag.empty()) tag += " &rarr; <code>" + Escaped(r.storedTag) + "</code>";
    s += "<tr>" + Cell("chunk", std::to_string(r.index), true) + Cell("tag", tag) + Cell("member", Escaped(r.member)) +
         Cell(source, Grouped(r.sourceBytes), true) +
         Cell("stored", (r.shared ? "&asymp;&nbsp;" : "") + Grouped(r.storedBytes), true) +
         Cell("stored / size", Percent(r.storedBytes, r.sourceBytes), true) + Cell("how", Escaped(r.how)) +
         Cell("what became of it", Escaped(r.what)) + "</tr>\n";
  }
  s += "</table></div>\n<p class=\"sub\">&asymp;: a chunk of the initial load segment, which is compressed "
       "whole, counted with its share of the segment's compressed bytes.</p>\n";
  return s;
}

std::string KindsTable(const ReportPage& p) {
  // BytesByKind leaves the list empty when no movie was given, and the whole section then drops
  // out.
  if (p.kinds.empty()) return "";
  std::string s = "<h2>Bytes saved by kind of chunk</h2>\n<div class=\"scroll\"><table class=\"cells\">\n";
  s += "<tr><th>tag</th><th class=\"n\">chunks</th><th class=\"n\">in the movie</th><th class=\"n\">in the "
       "container</th><th class=\"n\">saved</th><th class=\"n\">saved of its bytes</th></tr>\n";
  // Shared by the kinds, the total and the whole files; `tag` is the cell element and `name` is
  // finished HTML.
  const auto row = [](const char* tag, const std::string& name, const std::string& chunks, uint64_t source,
                      uint64_t stored) {
    // Held at zero because the counts are unsigned. 1,000 bytes stored as 400 show 600 saved and
    // 60.0 %; 400 stored as 1,000 show the growth of 600 after a minus sign, and 0.0 %.
    const uint64_t saved = source > stored ? source - stored : 0;
    return "<tr>" + Cell("tag", name, false, tag) + Cell("chunks", chunks, true, tag) +
           Cell("in the movie", Grouped(source), true, tag) + Cell("in the container", Grouped(stored), true, tag) +
           Cell("saved", (source >= stored ? "" : "&minus;") + Grouped(source >= stored ? saved : stored - source),
                true, tag) +
           Cell("saved of its bytes", Percent(saved, source), true, tag) + "</tr>\n";
  };
  KindRow total;
  for (const KindRow& k : p.kinds) {
    total.chunks += k.chunks;
    total.sourceBytes += k.sourceBytes;
    total.storedBytes += k.storedBytes;
    s += row("td", "<code>" + Escaped(k.tag) + "</code>", Grouped(k.chunks), k.sourceBytes, k.storedBytes);
  }
  s += row("th", "all chunks", Grouped(total.chunks), total.sourceBytes, total.storedBytes);
  // Uses the sizes of the two files rather than sums over chunks, so it need not agree with the
  // row above; it has no chunk count.
  s += row("td", "whole files", "", p.movieBytes, p.containerBytes);
  s += "</table></div>\n<p class=\"sub\">A chunk of the initial load segment is counted with its share of the "
       "segment's compressed bytes; a dropped chunk with none.</p>\n";
  return s;
}

}  // namespace

// Only builds the string; writing it out is left to the caller. Title, rate and movie name arrive
// as plain text and are escaped here at each use.
std::string RenderReport(const ReportPage& p) {
  std::string s;
  s += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  s += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  s += "<title>" + Escaped(p.title) + ": how soon it plays at " + Escaped(p.rate) + "</title>\n";
  s += "<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n<main>\n";
  s += "<h1>" + Escaped(p.title) + "</h1>\n";
  s += "<p class=\"sub\">Downloaded front to back at " + Escaped(p.rate) + " after " + Fixed(p.latencyMs, 0) +
       " ms of latency; a container of " + Grouped(p.containerBytes) + " bytes" +
       (p.movieName.empty() ? "" : ", made from " + Escaped(p.movieName)) + ".</p>\n";
  s += Summary(p);
  s += "<h2>When each member of the score has arrived</h2>\n";
  s += Legend(p);
  // Both drawings are always in the page, so a change of window width needs no script, only the
  // style sheet.
  s += "<figure>\n" + Chart(p, kWide).Svg() + Chart(p, kNarrow).Svg();
  s += "<figcaption>" + Grouped(p.positions) + " score positions";
  // With a run of 1 a point is a single position and the sentence would say nothing.
  if (p.run > 1) {
    s += "; each point stands for " + Grouped(p.run) + " positions in a row and shows the latest of them";
  }
  s += ". A member has arrived when the last byte of every chunk it owns has.</figcaption>\n</figure>\n";
  s += LargestTable(p);
  s += KindsTable(p);
  s += "<footer>The download is modelled as one sequential transfer of the file from its first byte. In index "
       "order the same compressed chunks follow the same header by chunk number; a player then needs every chunk "
       "of the initial load segment before it can start. Made by zorb " +
       std::string(Version()) + ".</footer>\n";
  // The data must come before the script, which looks the element up by its id as soon as it runs.
  s += "</main>\n<script type=\"application/json\" id=\"chart-data\">" + ChartData(p) + "</script>\n";
  // Last in the body, so the charts and the data it searches for have been parsed by then.
  s += "<script>" + std::string(kScript) + "</script>\n</body>\n</html>\n";
  return s;
}

}  // namespace zorb::cli
