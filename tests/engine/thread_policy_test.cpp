// The thread count each decode takes, from readings of how busy other work keeps the processors.
#include "engine/thread_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrovan {
namespace {

// A reading `seconds` after the last one, in which the processors were busy
// for `others` processors' worth of other work besides `own` of this process.
struct Clock {
    ProcessorTimes now{100, 5000, 20};

    ProcessorTimes after(double seconds, double others, double own = 0) {
        now.at_seconds += seconds;
        now.own_seconds += own * seconds;
        now.busy_seconds += (others + own) * seconds;
        return now;
    }
};

TEST(ThreadsForLoad, LeavesTheOthersTheirProcessorsAndOneForTheService) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int processors;
        double others;
        int ceiling;
        int threads;
    };
    const Case cases[] = {
        {15, 0, 14, 14},  // quiet: as many as the quiet machine's count
        // The client reading the answer, housekeeping and the tick counts'
        // jitter read 0.1-0.4 on a quiet machine, at times 0.7: the spare
        // processor takes up to three quarters of one, and no thread is lost.
        {15, 0.3, 14, 14},
        {15, 0.75, 14, 14},
        {7, 0.4, 6, 6},
        {15, 0.8, 14, 13},
        {15, 1, 14, 13},    // a busy process costs one
        {15, 3.3, 14, 11},  // four busy processes beside 14 threads get 3.3
        {15, 4, 14, 10},    // ... and all four beside 10
        {15, 8, 14, 6},
        {15, 13.5, 14, 1},
        {15, 14, 14, 1},  // never fewer than one
        {15, 40, 14, 1},
        {15, nan, 14, 1},
        {15, 0, 3, 3},  // never more than the ceiling
        {2, 0, 1, 1},
        {4, 1, 3, 2},
        {1, 0, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(threads_for_load(c.processors, c.others, c.ceiling), c.threads)
            << c.processors << " processors, others " << c.others << ", ceiling " << c.ceiling;
    }
}

TEST(BatchThreadsFor, TakesTheSpareProcessorOnlyAtTheQuietCount) {
    struct Case {
        int threads;
        int ceiling;
        int processors;
        int batch_threads;
    };
    const Case cases[] = {
        {14, 14, 15, 15},  // quiet: every processor
        {6, 6, 7, 7},      // quiet, on 7
        {13, 14, 15, 13},  // other work about: the spare stays with it
        {10, 14, 15, 10},  // ... however much
        {1, 14, 15, 1},    // ... down to one thread
        {1, 1, 2, 2},      // two processors: both
        {1, 1, 1, 1},      // never more than the processors
        {3, 3, 15, 4},     // a lower ceiling leaves processors enough
        {4, 4, 4, 4},      // ... or none
    };
    for (const Case& c : cases) {
        EXPECT_EQ(batch_threads_for(c.threads, c.ceiling, c.processors), c.batch_threads)
            << c.threads << " threads, ceiling " << c.ceiling << ", " << c.processors
            << " processors";
    }
}

TEST(OthersBusy, IsTheBusyTimeThatIsNotTheProcesssOwnPerSecond) {
    struct Case {
        const char* name;
        ProcessorTimes earlier, later;
        std::optional<double> others;
    };
    const Case cases[] = {
        {"others and own", {10, 100, 5}, {12, 120, 11}, 7.0},
        {"only own", {10, 100, 5}, {11, 108, 13}, 0.0},
        // Tick-counted busy time can lag the process's own clock: never below zero.
        {"own ahead of the ticks", {10, 100, 5}, {11, 101, 8}, 0.0},
        {"no time passed", {10, 100, 5}, {10, 120, 5}, std::nullopt},
        {"clock went back", {10, 100, 5}, {9, 120, 5}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<double> seen = others_busy(c.earlier, c.later);
        ASSERT_EQ(seen.has_value(), c.others.has_value());
        if (seen) EXPECT_DOUBLE_EQ(*seen, *c.others);
    }
}

// A policy fed readings in turn: what each returns.
std::vector<int> choices(ThreadPolicy& policy, Clock& clock, const std::vector<double>& others,
                         double own = 0) {
    std::vector<int> seen;
    for (double o : others) seen.push_back(policy.next(clock.after(0.25, o, own)));
    return seen;
}

// A policy for 15 processors and 14 threads at most that took a first
// reading and then `others` in turn, its own threads on `own` processors.
ThreadPolicy policy_after(Clock& clock, const std::vector<double>& others, double own) {
    ThreadPolicy policy;
    policy.set_processors(15, 14);
    policy.next(clock.now);
    choices(policy, clock, others, own);
    return policy;
}

TEST(ThreadPolicy, FallsAtOnceAndRisesOnTwoReadingsInARow) {
    struct Case {
        const char* name;
        std::vector<double> others;  // from the second reading on
        std::vector<int> threads;
    };
    const Case cases[] = {
        {"quiet", {0, 0.1, 0.2, 0}, {14, 14, 14, 14}},
        // What a quiet machine read while one client's answer was decoded.
        {"a client reading", {0.3, 0.4, 0.7, 0.2, 0.5}, {14, 14, 14, 14, 14}},
        {"load arrives", {0, 4, 4}, {14, 10, 10}},
        {"load leaves", {4, 0, 0, 0}, {10, 10, 14, 14}},
        {"a lull between two bursts", {4, 0, 4, 0, 4}, {10, 10, 10, 10, 10}},
        {"more load at once", {2, 8, 8}, {12, 6, 6}},
        // Of two readings that ask for more, the smaller one counts.
        {"rises to the smaller ask", {8, 2, 4, 0, 0}, {6, 6, 10, 10, 14}},
        {"a fall cancels a rise", {8, 0, 8, 0}, {6, 6, 6, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadPolicy policy;
        policy.set_processors(15, 14);
        Clock clock;
        EXPECT_EQ(policy.next(clock.now), 14) << "a first reading has nothing to compare with";
        EXPECT_EQ(choices(policy, clock, c.others, 1.5), c.threads);
        EXPECT_EQ(policy.batch_threads(), policy.threads() == 14 ? 15 : policy.threads());
    }
}

// The machine is quiet for the threads' waits only where nothing else wants
// a thread's processor and the threads get the processors the count gives
// them: threads that get fewer wait for each other in the system's queues.
TEST(ThreadPolicy, IsQuietOnlyWhenNothingElseRunsAndItsThreadsGetTheirProcessors) {
    struct Case {
        const char* name;
        std::vector<double> others;  // from the second reading on
        double own;                  // processors the process ran on
        bool quiet;
    };
    const Case cases[] = {
        {"nothing measured yet", {}, 14, false},
        {"quiet", {0}, 14, true},
        {"a client reading beside the decode", {0.5}, 13.8, true},
        {"a busy process", {1}, 13, false},
        {"back at the ceiling after two quiet readings", {4, 0, 0}, 14, true},
        {"threads on two processors", {0}, 2, false},
        {"a quota of four processors", {0}, 4, false},
        {"a thread short", {0}, 12.9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clock clock;
        const ThreadPolicy policy = policy_after(clock, c.others, c.own);
        EXPECT_EQ(policy.quiet(), c.quiet);
    }
}

// The process's own time, however much of it, is not other work.
TEST(ThreadPolicy, ItsOwnThreadsDoNotCountAsLoad) {
    ThreadPolicy policy;
    policy.set_processors(15, 14);
    Clock clock;
    policy.next(clock.now);
    EXPECT_EQ(choices(policy, clock, {0, 0, 0}, 14.0), (std::vector<int>{14, 14, 14}));
    EXPECT_DOUBLE_EQ(policy.others(), 0);
}

TEST(ThreadPolicy, ReadingsWithoutTimeBetweenThemChangeNothing) {
    ThreadPolicy policy;
    policy.set_processors(15, 14);
    Clock clock;
    policy.next(clock.now);
    EXPECT_EQ(policy.next(clock.after(0.25, 8)), 6);
    EXPECT_EQ(policy.next(clock.after(0, 0)), 6);
    EXPECT_EQ(policy.next(clock.after(0, 0)), 6);
}

// What ran while the service slept (another program's turn, a build that
// has ended) says nothing about the decodes to come: after a forgotten
// reading the next one only starts a window, and the count stays.
TEST(ThreadPolicy, AForgottenReadingLeavesNoWindowAcrossTheSleep) {
    ThreadPolicy policy;
    policy.set_processors(15, 14);
    Clock clock;
    policy.next(clock.now);
    EXPECT_EQ(policy.next(clock.after(0.25, 0, 14)), 14);
    EXPECT_TRUE(policy.quiet());
    policy.forget_reading();
    EXPECT_FALSE(policy.quiet()) << "the machine may have changed while the service slept";
    EXPECT_EQ(policy.next(clock.after(30, 10)), 14) << "the window across the sleep is not read";
    EXPECT_FALSE(policy.quiet());
    EXPECT_EQ(policy.next(clock.after(0.25, 0, 14)), 14);
    EXPECT_TRUE(policy.quiet());
    EXPECT_EQ(policy.next(clock.after(0.25, 4, 10)), 10) << "windows after it are";
    EXPECT_FALSE(policy.quiet());
}

// The ceiling follows the processors available at each admission (taskset,
// a cgroup's cpuset): the count never exceeds it, and it starts there before
// anything was read.
TEST(ThreadPolicy, StaysWithinTheCeiling) {
    ThreadPolicy policy;
    policy.set_processors(15, 14);
    EXPECT_EQ(policy.threads(), 14);
    policy.set_processors(4, 3);
    EXPECT_EQ(policy.threads(), 3);
    Clock clock;
    policy.next(clock.now);
    EXPECT_EQ(policy.next(clock.after(0.25, 0)), 3);
    EXPECT_EQ(policy.next(clock.after(0.25, 2)), 1);
    policy.set_processors(15, 14);
    EXPECT_EQ(policy.threads(), 1) << "a wider ceiling alone adds no thread";
    EXPECT_EQ(choices(policy, clock, {0, 0}), (std::vector<int>{1, 14}));
}

// The system's own figures: every processor this thread may run on is
// counted, and the counts only grow.
TEST(ProcessorTimes, AreReadFromTheSystem) {
    const std::optional<ProcessorTimes> first = read_processor_times();
    ASSERT_TRUE(first) << "no /proc/stat here";
    volatile double sink = 0;
    for (int i = 0; i < 20'000'000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
    const std::optional<ProcessorTimes> second = read_processor_times();
    ASSERT_TRUE(second);
    EXPECT_GT(second->at_seconds, first->at_seconds);
    EXPECT_GT(second->own_seconds, first->own_seconds);
    EXPECT_GE(second->busy_seconds, first->busy_seconds);
    EXPECT_GT(first->busy_seconds, 0);
}

TEST(ProcessorTimes, AreSampledAtMostOncePerInterval) {
    auto read = sampled_processor_times(std::chrono::hours(1));
    EXPECT_TRUE(read());
    EXPECT_FALSE(read());
    EXPECT_FALSE(read());
    auto always = sampled_processor_times(std::chrono::milliseconds(0));
    EXPECT_TRUE(always());
    EXPECT_TRUE(always());
}

// Without the fixed-chunk attention patch a lone step's numbers depend on
// the thread count, so a count that follows the load would change answers:
// such a build reads no load and keeps the count it was given.
TEST(LoadReadings, OnlyABuildWhoseNumbersIgnoreTheThreadCountFollowsTheLoad) {
    const struct {
        const char* patches;
        bool follows;
    } cases[] = {
        {"0001-flash-attention-fixed-chunks.patch,0002-repacked-one-row-kernels-sum-as-multi-row."
         "patch",
         true},
        {"0001-flash-attention-fixed-chunks.patch", true},
        {"0001-flash-attention-one-split-per-row.patch", false},
        {"", false},
        {"unknown", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.follows, static_cast<bool>(load_readings(c.patches))) << c.patches;
    }
}

}  // namespace
}  // namespace kestrovan
