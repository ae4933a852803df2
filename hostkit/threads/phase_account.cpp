/*
 * Takes snapshots of wall time, the driving thread's CPU time and the process's CPU time, and
 * turns them into a table of differences at exit. Start switches recording on, takes the first
 * snapshot and registers Print; Mark then adds to the same fixed array, under its mutex. Print
 * adds a closing snapshot, sorts by wall time and reports the step between neighbours.
 */
#include "hostkit/threads/phase_account.h"

#include <pthread.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace hostkit::phases {

namespace {

struct Point {
  const char* name = nullptr;
  double wall = 0;    // seconds, monotonic
  double caller = 0;  // CPU seconds of the driving thread
  double all = 0;     // CPU seconds of the process
};

constexpr size_t kMaxPoints = 24;

struct Account {
  std::mutex mutex;
  std::array<Point, kMaxPoints> points{};
  size_t count = 0;
  clockid_t callerClock{};
};

std::atomic<bool> enabled{false};

Account& TheAccount() {
  static Account* account = new Account;  // never freed: marks may come until the very end
  return *account;
}

double Seconds(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double ProcessCpu() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void Record(Account& a, const char* name) {
  // The clocks are read before the mutex is taken, so waiting for it does not count into the mark;
  // for a name already stored the readings are thrown away.
  Point p;
  p.name = name;
  p.wall = Seconds(CLOCK_MONOTONIC);
  p.caller = Seconds(a.callerClock);
  p.all = ProcessCpu();
  const std::lock_guard<std::mutex> lock(a.mutex);
  for (size_t i = 0; i < a.count; ++i) {
    if (a.points[i].name == name) return;
  }
  // With 24 points stored a new name is dropped, which keeps the index inside the array.
  if (a.count < kMaxPoints) a.points[a.count++] = p;
}

void Print() {
  Account& a = TheAccount();
  Record(a, "exit");
  const std::lock_guard<std::mutex> lock(a.mutex);
  // Marks from other threads may land out of order by a hair.
  for (size_t i = 1; i < a.count; ++i) {
    for (size_t j = i; j > 0 && a.points[j].wall < a.points[j - 1].wall; --j) std::swap(a.points[j], a.points[j - 1]);
  }
  std::fprintf(stderr, "phases: %-34s %9s %11s %11s\n", "(ms)", "wall", "caller cpu", "all cpu");
  for (size_t i = 1; i < a.count; ++i) {
    const Point& from = a.points[i - 1];
    const Point& to = a.points[i];
    // Points at 2.000 s and 2.150 s print 150.0 under wall. The last column can exceed it: four
    // busy threads use about four CPU seconds each second.
    std::fprintf(stderr, "phases: %-15s -> %-15s %9.1f %11.1f %11.1f\n", from.name, to.name,
                 (to.wall - from.wall) * 1e3, (to.caller - from.caller) * 1e3, (to.all - from.all) * 1e3);
  }
  if (a.count > 1) {
    const Point& first = a.points[0];
    const Point& last = a.points[a.count - 1];
    std::fprintf(stderr, "phases: %-34s %9.1f %11.1f %11.1f\n", "total", (last.wall - first.wall) * 1e3,
                 (last.caller - first.caller) * 1e3, (last.all - first.all) * 1e3);
  }
}

}  // namespace

bool Enabled() { return enabled.load(std::memory_order_relaxed); }

void Start() {
  const char* v = std::getenv("ZORB_PHASES");
  if (v == nullptr || *v == '\0' || Enabled()) return;
  Account& a = TheAccount();
  // This clock names the driving thread whoever reads it, so a mark made on a worker still records
  // the driving thread's CPU time.
  if (::pthread_getcpuclockid(::pthread_self(), &a.callerClock) != 0) a.callerClock = CLOCK_THREAD_CPUTIME_ID;
  enabled.store(true, std::memory_order_relaxed);
  Record(a, "start");
  std::atexit(Print);
}

void Mark(const char* name) {
  if (!Enabled()) return;
  Record(TheAccount(), name);
}

}  // namespace hostkit::phases
