#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace zorb::cli {

namespace {

struct Display {
  ProgressStyle style = ProgressStyle::kNone;
  const char* label = "";
  int lastPercent = -1;
  std::chrono::steady_clock::time_point lastDraw{};
  bool drawn = false;
};
Display display;

}  // namespace

ProgressStyle ChooseProgressStyle(bool quiet, bool noProgress) {
  if (quiet || noProgress) return ProgressStyle::kNone;
  return ::isatty(STDERR_FILENO) ? ProgressStyle::kBar : ProgressStyle::kLines;
}

void Progress::Start(ProgressStyle style, const char* label) { display = Display{style, label, -1, {}, false}; }

int32_t Progress::Report(int32_t done, int32_t total) {
  if (display.style == ProgressStyle::kNone || total <= 0) return 0;
  int percent = static_cast<int>(static_cast<int64_t>(done) * 100 / total);
  if (percent > 100) percent = 100;
  if (percent < 0) percent = 0;
  if (percent == display.lastPercent) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (display.style == ProgressStyle::kBar) {
    // A few redraws a second at most, and always the last one.
    if (display.drawn && percent != 100 && now - display.lastDraw < std::chrono::milliseconds(200)) return 0;
    constexpr int kWidth = 30;
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < percent * kWidth / 100 ? '#' : '.';
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\r%s [%s] %3d%%", display.label, bar, percent);
    std::fflush(stderr);
  } else {
    // Lines: every tenth of the way.
    if (display.lastPercent >= 0 && percent / 10 == display.lastPercent / 10) return 0;
    std::fprintf(stderr, "%s %d%%\n", display.label, percent);
  }
  display.lastPercent = percent;
  display.lastDraw = now;
  display.drawn = true;
  return 0;
}

void Progress::Finish() {
  if (display.style == ProgressStyle::kBar && display.drawn) std::fputc('\n', stderr);
  display = Display{};
}

}  // namespace zorb::cli
