// The coroutine lock: arrival order, no thread held while waiting, exclusion across threads.
#include "engine/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kestrovan {
namespace {

namespace net = boost::asio;

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderWithoutHoldingAThread) {
    // One thread only: if a waiter held its thread, the holder could never
    // run again to release the lock and the test would hang.
    net::io_context io(1);
    AsyncMutex mutex;
    std::vector<int> order;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            auto guard = co_await mutex.lock();
            for (int i = 1; i <= 5; ++i) {
                net::co_spawn(
                    io,
                    [&, i]() -> net::awaitable<void> {
                        auto inner = co_await mutex.lock();
                        order.push_back(i);
                    },
                    net::detached);
            }
            // Let every waiter queue up before the lock is released.
            net::steady_timer pause(io, std::chrono::milliseconds(20));
            co_await pause.async_wait(net::use_awaitable);
            order.push_back(0);
        },
        net::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
    net::thread_pool pool(8);
    AsyncMutex mutex;
    int inside = 0;
    int most_inside = 0;
    long total = 0;
    std::atomic<int> finished{0};
    for (int task = 0; task < 64; ++task) {
        net::co_spawn(
            pool,
            [&]() -> net::awaitable<void> {
                for (int i = 0; i < 100; ++i) {
                    auto guard = co_await mutex.lock();
                    most_inside = std::max(most_inside, ++inside);
                    ++total;
                    --inside;
                }
                ++finished;
            },
            net::detached);
    }
    pool.join();
    EXPECT_EQ(finished.load(), 64);
    EXPECT_EQ(total, 64 * 100);
    EXPECT_EQ(most_inside, 1);
}

// A waiter whose coroutine is destroyed (its runtime goes away) before it
// took the lock, whether or not the lock had already been handed to it, does
// not keep the lock: the next caller gets it.
TEST(AsyncMutex, AWaiterDestroyedBeforeTakingTheLockDoesNotKeepIt) {
    for (const bool handed_before_destroyed : {false, true}) {
        SCOPED_TRACE(handed_before_destroyed ? "handed, then destroyed" : "destroyed in the queue");
        AsyncMutex mutex;
        net::io_context holder_io(1);
        std::optional<AsyncMutex::Guard> held;
        net::co_spawn(
            holder_io, [&]() -> net::awaitable<void> { held.emplace(co_await mutex.lock()); },
            net::detached);
        holder_io.run();
        ASSERT_TRUE(held);

        bool waiter_took_it = false;
        {
            auto waiter_io = std::make_unique<net::io_context>(1);
            net::co_spawn(
                *waiter_io,
                [&]() -> net::awaitable<void> {
                    auto guard = co_await mutex.lock();
                    waiter_took_it = true;
                },
                net::detached);
            waiter_io->poll();  // the waiter queues up and suspends
            if (handed_before_destroyed) held.reset();
            waiter_io.reset();  // destroys the suspended waiter
        }
        EXPECT_FALSE(waiter_took_it);
        held.reset();

        bool next_took_it = false;
        net::io_context next_io(1);
        net::co_spawn(
            next_io,
            [&]() -> net::awaitable<void> {
                auto guard = co_await mutex.lock();
                next_took_it = true;
            },
            net::detached);
        next_io.run();
        EXPECT_TRUE(next_took_it);
    }
}

}  // namespace
}  // namespace kestrovan
