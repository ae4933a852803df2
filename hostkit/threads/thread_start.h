// Starting a thread of the project's own: it comes up with SIGINT, SIGTERM,
// SIGHUP and SIGPIPE blocked, so those signals reach the main thread only,
// whose handlers clean up and whose rename of a finished output happens with
// its bookkeeping. The mask is set in the starter around the thread's
// creation (a new thread inherits it), so not one instruction of the new
// thread runs unmasked.
//
// Threads: any.
#pragma once

#include <signal.h>

#include <system_error>
#include <thread>
#include <utility>

namespace hostkit {

// Blocks the four signals on the calling thread while alive (pthread_sigmask:
// sigprocmask is not defined for a process with several threads), and puts
// the earlier mask back.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  // The signals blocked.
  static const sigset_t& Set();

 private:
  sigset_t old_;
};

// For tests: while set, starting a thread fails as it does when the system
// has none to give (a process limit), with std::system_error.
void FailThreadStarts(bool fail);
bool ThreadStartsFail();

// A thread running `f` with the signals blocked; throws std::system_error
// when none can be started.
template <typename Thread = std::thread, typename F>
Thread StartThread(F&& f) {
  if (ThreadStartsFail()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  const SignalsBlocked blocked;
  return Thread(std::forward<F>(f));
}

}  // namespace hostkit
