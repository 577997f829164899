// The OpenMP runtime's waiting threads give their processors away only while yielding is on.
#include "engine/barrier_waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#if defined(_OPENMP)
#include <omp.h>

// Only LLVM's runtime has it, and only that runtime yields while it waits.
extern "C" int kmp_get_blocktime(void);
#pragma weak kmp_get_blocktime
#endif

namespace kestrovan {
namespace {

// The yields the runtime made while three threads waited at a barrier for a
// fourth that slept for 50 ms, as decode threads wait for a preempted one.
std::uint64_t yields_while_threads_wait() {
    const std::uint64_t before = processor_yields();
#if defined(_OPENMP)
#pragma omp parallel num_threads(4)
    {
        if (omp_get_thread_num() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
#pragma omp barrier
    }
#endif
    return processor_yields() - before;
}

TEST(BarrierWaits, TheRuntimeYieldsOnlyWhileYieldingIsOn) {
#if defined(_OPENMP)
    if (kmp_get_blocktime == nullptr) GTEST_SKIP() << "not LLVM's OpenMP runtime";
#else
    GTEST_SKIP() << "built without OpenMP";
#endif
    yield_at_barriers(true);
    EXPECT_GT(yields_while_threads_wait(), 0u)
        << "the runtime's waits do not reach the process's sched_yield";
    yield_at_barriers(false);
    EXPECT_FALSE(yields_at_barriers());
    EXPECT_EQ(yields_while_threads_wait(), 0u);
    yield_at_barriers(true);
    EXPECT_GT(yields_while_threads_wait(), 0u);
}

}  // namespace
}  // namespace kestrovan
