// The order in which host objects are given back, for a test that relies on
// it: name the objects to watch, set the log on the host's accounting for
// the calls that matter, and read which of them were released, in order.
//
//   ReleaseLog log;
//   log.Watch(movie, "source");
//   {
//     ReleaseLog::Scope logging(host.accounting(), log);
//     compress->CompressMovie(movie, output, nullptr);
//   }
//   log.Releases();  // {"source", ...}
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hostkit/memory/accounting.h"
#include "module/host/tav_unknown.h"

namespace hostkit {

class ReleaseLog {
 public:
  // Sets `log` on `accounting` for the scope's life.
  class Scope {
   public:
    Scope(Accounting& accounting, ReleaseLog& log) : accounting_(accounting) { accounting_.releaseLog.store(&log); }
    ~Scope() { accounting_.releaseLog.store(nullptr); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Accounting& accounting_;
  };

  // Watches the host object behind `object` (any of its interfaces) under
  // `name`; call it while the log is not set.
  void Watch(tav::ITavUnknown* object, std::string name);
  // The names of the watched objects released so far, one per Release.
  std::vector<std::string> Releases() const;

 private:
  friend void NoteRelease(ReleaseLog& log, const void* object);
  mutable std::mutex mutex_;
  std::vector<std::pair<const void*, std::string>> watched_;
  std::vector<std::string> releases_;
};

}  // namespace hostkit
