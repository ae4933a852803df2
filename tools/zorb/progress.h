// Progress on standard error while a run goes on.
#pragma once

#include <chrono>
#include <cstdint>

namespace zorb::cli {

enum class ProgressStyle { kNone, kBar, kLines };

// A bar when standard error is a terminal, percentage lines otherwise,
// nothing when quiet.
ProgressStyle ChooseProgressStyle(bool quiet, bool noProgress);

// The module reports through a plain function, so the one progress display
// of the process is global.
class Progress {
 public:
  static void Start(ProgressStyle style, const char* label);
  // The callback handed to the module.
  static int32_t Report(int32_t done, int32_t total);
  // Ends the bar's line.
  static void Finish();
};

}  // namespace zorb::cli
