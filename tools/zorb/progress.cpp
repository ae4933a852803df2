#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>

namespace zorb::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBarInterval = std::chrono::milliseconds(200);
constexpr auto kLineInterval = std::chrono::seconds(2);
// Short of complete until the run says it is.
constexpr double kMostBeforeFinish = 0.99;
constexpr uint64_t kSpanBytes = 64 * 1024;
constexpr double kRateAfter = 1.0;  // seconds

struct Display {
  ProgressStyle style = ProgressStyle::kNone;
  const char* label = "";
  uint64_t totalBytes = 0;
  Clock::time_point start{};
  Clock::time_point lastDraw{};
  bool drawn = false;
  // The last report, and how far the output reached then.
  double reported = 0;
  uint64_t reachAtReport = 0;
  uint64_t reach = 0;
  // Over the spans between reports in which the output grew enough to
  // tell: progress made, and output written.
  double spanProgress = 0;
  uint64_t spanBytes = 0;
  double shown = 0;  // never goes back
};
Display display;
std::mutex displayMutex;
// Whether a display is on: a quiet run (the module reports after each of a
// million chunks, and every write) is told without the lock.
std::atomic<bool> displayOn{false};

// "12.3 MB" in decimal units, as rates are.
void FormatBytes(char* out, size_t size, double bytes) {
  if (bytes < 1e6) {
    std::snprintf(out, size, "%.0f kB", bytes / 1e3);
  } else if (bytes < 1e9) {
    std::snprintf(out, size, "%.1f MB", bytes / 1e6);
  } else {
    std::snprintf(out, size, "%.2f GB", bytes / 1e9);
  }
}

void Draw(Clock::time_point now, bool last) {
  Display& d = display;
  const int percent = static_cast<int>(d.shown * 100);
  char done[32], total[32];
  FormatBytes(done, sizeof done, d.shown * static_cast<double>(d.totalBytes));
  FormatBytes(total, sizeof total, static_cast<double>(d.totalBytes));
  if (d.style == ProgressStyle::kBar) {
    constexpr int kWidth = 30;
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < percent * kWidth / 100 ? '#' : '.';
    bar[kWidth] = '\0';
    const double seconds = std::chrono::duration<double>(now - d.start).count();
    // A rate over the first moments says nothing (the first report after a
    // few milliseconds made thousands of MB/s): it waits for a second of
    // run, or the end, which gives the whole run's.
    char rate[32] = "";
    if (seconds > 0 && (last || seconds >= kRateAfter)) {
      std::snprintf(rate, sizeof rate, "  %.1f MB/s", d.shown * static_cast<double>(d.totalBytes) / seconds / 1e6);
    }
    // Spaces at the end wipe what a longer line left.
    std::fprintf(stderr, "\r%s [%s] %3d%%  %s of %s%s   %s", d.label, bar, percent, done, total, rate,
                 last ? "\n" : "");
    std::fflush(stderr);
  } else {
    std::fprintf(stderr, "%s %d%% (%s of %s)\n", d.label, percent, done, total);
  }
  d.lastDraw = now;
  d.drawn = true;
}

// Redraws when the style's interval has passed since the last drawing (for
// lines: since the start, before the first).
void MaybeDraw() {
  Display& d = display;
  const auto now = Clock::now();
  const auto since = now - (d.drawn ? d.lastDraw : d.start);
  if (d.style == ProgressStyle::kBar ? (d.drawn && since < kBarInterval) : since < kLineInterval) return;
  Draw(now, false);
}

void Show(double fraction) {
  display.shown = std::max(display.shown, std::min(fraction, kMostBeforeFinish));
  MaybeDraw();
}

}  // namespace

ProgressStyle ChooseProgressStyle(bool quiet, bool noProgress) {
  if (quiet || noProgress) return ProgressStyle::kNone;
  return ::isatty(STDERR_FILENO) ? ProgressStyle::kBar : ProgressStyle::kLines;
}

void Progress::Start(ProgressStyle style, const char* label, uint64_t totalBytes) {
  const std::lock_guard lock(displayMutex);
  display = Display{};
  display.style = style;
  display.label = label;
  display.totalBytes = totalBytes;
  display.start = Clock::now();
  displayOn.store(style != ProgressStyle::kNone, std::memory_order_relaxed);
}

bool Progress::Active() { return displayOn.load(std::memory_order_relaxed); }

int32_t Progress::Report(int32_t done, int32_t total) {
  if (!Active()) return 0;
  const std::lock_guard lock(displayMutex);
  if (display.style == ProgressStyle::kNone || total <= 0) return 0;
  Display& d = display;
  const double reported = std::clamp(static_cast<double>(done) / total, 0.0, 1.0);
  // Spans of little output (the module's first reports, small chunks) say
  // nothing about how output bytes and progress relate.
  if (d.reach - d.reachAtReport >= kSpanBytes && reported > d.reported) {
    d.spanProgress += reported - d.reported;
    d.spanBytes += d.reach - d.reachAtReport;
  }
  d.reported = reported;
  d.reachAtReport = d.reach;
  Show(display.reported);
  return 0;
}

void Progress::Written(uint64_t bytes) {
  if (!Active()) return;
  const std::lock_guard lock(displayMutex);
  Display& d = display;
  if (d.style == ProgressStyle::kNone || bytes <= d.reach) return;
  d.reach = bytes;
  if (d.totalBytes == 0) return;
  // Progress per output byte as the run has shown it so far; before it has,
  // an output byte stands for a byte read, which compression can only make
  // an underestimate.
  const double perByte =
      d.spanBytes != 0 ? d.spanProgress / static_cast<double>(d.spanBytes) : 1.0 / static_cast<double>(d.totalBytes);
  Show(d.reported + static_cast<double>(d.reach - d.reachAtReport) * perByte);
}

void Progress::Done(uint64_t bytes) {
  const std::lock_guard lock(displayMutex);
  if (display.style == ProgressStyle::kNone || display.totalBytes == 0) return;
  Show(static_cast<double>(bytes) / static_cast<double>(display.totalBytes));
}

void Progress::Finish(bool completed) {
  const std::lock_guard lock(displayMutex);
  if (display.style != ProgressStyle::kNone) {
    if (completed) {
      display.shown = 1;
      Draw(Clock::now(), true);
    } else if (display.style == ProgressStyle::kBar && display.drawn) {
      std::fputc('\n', stderr);
    }
  }
  display = Display{};
  displayOn.store(false, std::memory_order_relaxed);
}

ProgressStream* ProgressStream::New(hostkit::FileStream* file) { return new (std::nothrow) ProgressStream(file); }

ProgressStream::ProgressStream(hostkit::FileStream* file) : Object(file->accounting()), file_(file) { file_->AddRef(); }

ProgressStream::~ProgressStream() { file_->Release(); }

tav::Result ProgressStream::Write(const void* buffer, uint32_t count, uint32_t* written) {
  const tav::Result r = file_->Write(buffer, count, written);
  if (!Progress::Active()) return r;
  uint32_t position = 0;
  if (file_->GetPosition(&position) == tav::kOk && position > reach_) {
    reach_ = position;
    Progress::Written(reach_);
  }
  return r;
}

}  // namespace zorb::cli
