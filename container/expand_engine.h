// Expand's engine: the movie file a container rebuilds into, written
// through a file descriptor. The structures the plan holds are staged and
// every other chunk is expanded ahead (read_ahead.h) and written at its
// offset (hostkit/movie/movie_writer.h), in the order that reads the
// container once, so neither a chunk that expands to gigabytes nor a map of
// many unused indices is ever held. Every chunk is checked as it is read,
// as `zorb test` checks it, and every JPEG decoded, the ones held whole
// beside the writing (whole_chunk_check.h). The read-ahead, the writing and
// the checks are jobs of one pipeline; the file and the result are the
// same for any number of threads.
//
// Threads: WriteExpandedMovie on the caller's thread, which also gets
// `progress`; its jobs run on the pipeline it starts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "container/chunk_check.h"
#include "container/container.h"
#include "container/rebuild.h"

namespace container {

// The threads beside the caller's.
struct ExpandThreads {
  unsigned workers = 0;  // the pipeline's: they expand ahead, write and check
  unsigned fillers = 0;  // ready the file's pages ahead of the writes
};
// `requested` threads in all, the caller's included (0: every core): the
// workers whose stacks fit beside the budgets, and from the fourth spare
// thread on up to two of them page fillers.
ExpandThreads ShareExpandThreads(unsigned requested);

// What writing the movie came to: written (both empty), or the errno of the
// first write that failed, which comes before any damage, or the damage
// that ended the run, as test's line names it.
struct ExpandResult {
  int writeError = 0;
  std::string damage;
  bool ok() const { return writeError == 0 && damage.empty(); }
};

// Writes through `fd` (new and empty, open for reading too, for the page
// fillers; the caller closes it) the movie `plan` rebuilds from `c`, with
// `check` having learnt the plan's movie. `progress`, when given, gets the
// bytes written so far now and then. What was written when it fails is the
// caller's to remove. Throws std::bad_alloc.
ExpandResult WriteExpandedMovie(Container& c, const ChunkCheck& check, const MoviePlan& plan, int fd,
                                ExpandThreads threads, std::function<void(uint64_t written)> progress = {});

}  // namespace container
