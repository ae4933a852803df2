// A fixed set of worker threads taking jobs in the order they were queued.
//
// The host kit compresses and decodes on it; nothing on a worker touches the
// fault plan or the accounting, which belong to the thread that drives the
// module. A job must not throw (what it makes, it hands back through its own
// state, a failure included).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hostkit {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // `threads` workers, at least one asked for; fewer when the system cannot
  // start them, and with none Submit runs the job on the caller.
  explicit WorkerPool(unsigned threads);
  // Drops the jobs not yet started and waits for the running ones.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned size() const { return static_cast<unsigned>(workers_.size()); }
  void Submit(Job job);
  // Drops the jobs not yet started; the running ones go on.
  void DropQueued();

  // What a thread-count setting means: 0 asks for every core.
  static unsigned Resolve(unsigned requested);

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace hostkit
