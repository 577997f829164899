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

}  // namespace
}  // namespace kestrovan
