// Whether llama.cpp's compute threads give their processor away while they wait for each other.
#include "engine/barrier_waits.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace kestrovan {

namespace {

// On until the scheduler finds the machine quiet: the runtime's own default.
// Every waiting thread reads the switch at every yield, and the count is
// written there: each on its own cache line, so that the switch's stays
// shared among the readers.
alignas(64) std::atomic<bool> yielding{true};
alignas(64) std::atomic<std::uint64_t> yields{0};

}  // namespace

void yield_at_barriers(bool yield) {
    yielding.store(yield, std::memory_order_relaxed);
}

bool yields_at_barriers() {
    return yielding.load(std::memory_order_relaxed);
}

std::uint64_t processor_yields() {
    return yields.load(std::memory_order_relaxed);
}

}  // namespace kestrovan

// The OpenMP runtime is a shared library that calls sched_yield through the
// dynamic linker, which finds this definition in the executable before the C
// library's; ggml's barrier, linked into the executable, calls it directly.
// Other spin loops that call it (none of the service's own) go on
// as a spinning thread does: the system still preempts it for others.
extern "C" int sched_yield() noexcept {
    if (!kestrovan::yielding.load(std::memory_order_relaxed)) return 0;
    kestrovan::yields.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(syscall(SYS_sched_yield));
}
