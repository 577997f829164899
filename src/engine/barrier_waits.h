// Whether llama.cpp's compute threads give their processor away while they wait for each other.
#pragma once

#include <cstdint>

namespace kestrovan {

// Inside a decode every compute thread waits at each node's barrier for the
// slowest one. That barrier (ggml's own, patched in) and LLVM's OpenMP runtime,
// which the build links, then give the processor away (sched_yield) every few
// spins. On a quiet machine that only delays each thread's return from the
// barrier: one-row steps of a 0.5B model at 14 threads were 4-12 % slower than
// with threads that never yield. Beside busy processes the same never-yielding
// threads made the steps three to four times slower, because a waiting thread
// kept its processor from the preempted one that everybody waited for. So the
// waits yield unless the machine is known to be quiet: the scheduler turns
// yielding off while its readings find it so (ThreadPolicy::quiet) and on again
// at the first reading that finds other work, or threads that do not get their
// processors.
//
// The runtime has no call for this, so the process's own sched_yield does it:
// while yielding is off a call returns at once, and the runtime's wait loop
// goes on spinning.
void yield_at_barriers(bool yield);
bool yields_at_barriers();

// How many times any thread of the process gave its processor away through
// sched_yield since it started.
std::uint64_t processor_yields();

}  // namespace kestrovan
