// The processors and memory the machine offers the engine.
#include "engine/machine.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <thread>

#include "engine/generation.h"

namespace kestrovan {
namespace {

// The count follows the CPU affinity (as under `taskset -c 0`), not the
// number of processors in the machine.
TEST(AvailableProcessors, FollowsTheCpuAffinity) {
    std::optional<int> all;
    std::optional<int> pinned;
    std::thread probe([&] {
        all = available_processors();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = available_processors();
    });
    probe.join();
    ASSERT_TRUE(all);
    EXPECT_GE(*all, 1);
    ASSERT_TRUE(pinned) << "cannot restrict the thread's affinity";
    EXPECT_EQ(*pinned, 1);
    EXPECT_EQ(generation_threads(pinned), 1);
}

}  // namespace
}  // namespace kestrovan
