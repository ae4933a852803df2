// A debug account of where a run's wall time goes, for measuring the
// serial parts around the workers: with ZORB_PHASES set (to anything but
// empty), each named mark records, the first time it is reached, the wall
// time, the CPU time of the thread that drives the run and the process's;
// at exit the phases between marks go to standard error, one line each.
// Unset, Mark costs one load of a flag and records nothing.
//
// Threads: Start on the driving thread, before any other call; Mark on any.
#pragma once

namespace hostkit::phases {

// Whether marks are recorded.
bool Enabled();
// Begins the account on the calling thread, which becomes the one whose CPU
// time is followed; registers the printing at exit. Nothing when unset.
void Start();
// Records `name` (a string that outlives the process, compared by address)
// the first time it is reached; later calls with it change nothing.
void Mark(const char* name);

}  // namespace hostkit::phases
