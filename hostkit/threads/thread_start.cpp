/*
 * Blocks a fixed signal set on the calling thread for the life of a SignalsBlocked object, and
 * holds the process-wide flag that makes StartThread throw.
 */
#include "hostkit/threads/thread_start.h"

#include <atomic>

namespace hostkit {

namespace {

std::atomic<bool> failStarts{false};

sigset_t MakeSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&set, s);
  return set;
}

}  // namespace

const sigset_t& SignalsBlocked::Set() {
  static const sigset_t set = MakeSet();
  return set;
}

SignalsBlocked::SignalsBlocked() { ::pthread_sigmask(SIG_BLOCK, &Set(), &old_); }

// Restores the saved mask instead of unblocking the set, so a signal blocked beforehand stays
// blocked.
SignalsBlocked::~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void FailThreadStarts(bool fail) { failStarts.store(fail); }

bool ThreadStartsFail() { return failStarts.load(); }

}  // namespace hostkit
