// The blocking pool: the most recently idle thread first, up to the limit, arrival order beyond.
#include "engine/blocking_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kestrovan {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Tasks that block until the test lets them go, recording where they ran.
class Gate {
  public:
    // Blocks the calling task until `open`; records its thread and arrival.
    void pass(int id) {
        std::unique_lock lock(mutex_);
        started_.push_back(id);
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Whether `count` tasks have started within a generous time.
    bool started(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return started_.size() >= count; });
    }
    std::vector<int> order() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<int> started_;
    std::vector<std::thread::id> threads_;
};

// Waits until `count` tasks posted to the pool have finished.
class Countdown {
  public:
    void done() {
        std::lock_guard lock(mutex_);
        ++finished_;
        changed_.notify_all();
    }
    bool reached(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return finished_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int finished_ = 0;
};

// Whether `count` of the pool's threads wait for work within a generous time.
bool idle_within(const BlockingPool& pool, std::size_t count) {
    for (int wait = 0; wait < 60000; ++wait) {
        if (pool.idle_threads() == count) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Work one after another stays on one thread, so that what the library keeps
// per calling thread (its OpenMP team) is found ready by the next generation.
TEST(BlockingPool, ConsecutiveWorkRunsOnOneThread) {
    BlockingPool pool(8);
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 5; ++i) {
        Countdown finished;
        pool.post_function([&] {
            threads.push_back(std::this_thread::get_id());
            finished.done();
        });
        ASSERT_TRUE(finished.reached(1));
        ASSERT_TRUE(idle_within(pool, 1));
    }
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 1u);
    EXPECT_EQ(pool.threads_started(), 1u);
}

// Concurrent work gets a thread each, up to the limit; work beyond it waits
// for a thread to come free.
TEST(BlockingPool, ConcurrentWorkSpreadsUpToTheLimit) {
    BlockingPool pool(3);
    Gate gate;
    Countdown finished;
    for (int id = 0; id < 4; ++id) {
        pool.post_function([&, id] {
            gate.pass(id);
            finished.done();
        });
    }
    ASSERT_TRUE(gate.started(3)) << "three tasks could not run at the same time";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gate.order().size(), 3u) << "work beyond the limit ran before a thread came free";
    EXPECT_EQ(pool.threads_started(), 3u);
    gate.open();
    ASSERT_TRUE(finished.reached(4));
    const std::vector<std::thread::id> threads = gate.threads();
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.begin() + 3).size(), 3u);
    EXPECT_EQ(pool.threads_started(), 3u);
}

// Work that waits for a thread is served in arrival order.
TEST(BlockingPool, WaitingWorkRunsInArrivalOrder) {
    BlockingPool pool(1);
    Gate gate;
    Countdown finished;
    pool.post_function([&] {
        gate.pass(0);
        finished.done();
    });
    ASSERT_TRUE(gate.started(1));
    std::vector<int> order;
    for (int id = 1; id <= 4; ++id) {
        pool.post_function([&, id] {
            order.push_back(id);  // one thread: no two tasks run at once
            finished.done();
        });
    }
    gate.open();
    ASSERT_TRUE(finished.reached(5));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(BlockingPool, TheMostRecentlyIdleThreadTakesTheNextWork) {
    BlockingPool pool(4);
    // Two tasks at once on two threads; the first is let go before the second.
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int released = -1;
    std::vector<std::thread::id> thread_of(2);
    Countdown finished;
    for (int id = 0; id < 2; ++id) {
        pool.post_function([&, id] {
            std::unique_lock lock(mutex);
            thread_of[static_cast<std::size_t>(id)] = std::this_thread::get_id();
            ++running;
            changed.notify_all();
            changed.wait(lock, [&] { return released >= id; });
            lock.unlock();
            finished.done();
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return running == 2; }));
        released = 0;
        changed.notify_all();
    }
    ASSERT_TRUE(finished.reached(1));
    ASSERT_TRUE(idle_within(pool, 1));
    {
        std::lock_guard lock(mutex);
        released = 1;
        changed.notify_all();
    }
    ASSERT_TRUE(finished.reached(2));
    ASSERT_TRUE(idle_within(pool, 2));

    std::thread::id next;
    pool.post_function([&] {
        next = std::this_thread::get_id();
        finished.done();
    });
    ASSERT_TRUE(finished.reached(3));
    EXPECT_EQ(next, thread_of[1]);
    EXPECT_EQ(pool.threads_started(), 2u);
}

// The awaiting coroutine gets the value, or the fault as an error value, and
// goes on on its own thread, not on the pool's.
TEST(BlockingPool, RunBlockingReturnsTheResultOnTheCallersExecutor) {
    net::io_context io(1);
    std::thread::id io_thread;
    std::thread::id work_thread;
    std::thread::id resumed_on;
    std::optional<Result<int>> value;
    std::optional<Result<int>> fault;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            value = co_await run_blocking([&] {
                work_thread = std::this_thread::get_id();
                return 42;
            });
            resumed_on = std::this_thread::get_id();
            fault = co_await run_blocking([]() -> int { throw std::runtime_error("broken"); });
        },
        net::detached);
    io_thread = std::this_thread::get_id();
    io.run();
    ASSERT_TRUE(value && *value);
    EXPECT_EQ(value->value(), 42);
    EXPECT_NE(work_thread, io_thread);
    EXPECT_EQ(resumed_on, io_thread);
    ASSERT_TRUE(fault);
    ASSERT_FALSE(*fault);
    EXPECT_EQ(fault->error().message(), "broken");
}

}  // namespace
}  // namespace kestrovan
