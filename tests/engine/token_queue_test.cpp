// The token queue: order, the end after the last sender, a receiver that leaves, waiting producers.
#include "engine/token_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace kestrovan {
namespace {

namespace net = boost::asio;

// Runs `body` as a coroutine on a fresh io_context until it returns.
template <class Body>
void run_coroutine(Body body) {
    net::io_context io;
    std::exception_ptr failure;
    net::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

TEST(TokenQueue, DeliversEverythingInOrderThenEndsWhenEverySenderIsGone) {
    net::io_context io;
    auto queue = make_token_queue(io.get_executor(), 3);
    TokenReceiver& receiver = queue.receiver;
    std::vector<std::string> received;
    bool ended = false;
    // A blocking producer on another thread pushes more than the queue holds,
    // so it must wait for the receiver several times.
    std::thread producer([s = std::move(queue.sender)]() mutable {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(s.push_blocking(std::to_string(i)));
    });
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            while (auto value = co_await receiver.next()) received.push_back(*value);
            ended = true;
        },
        net::detached);
    io.run();
    producer.join();
    ASSERT_TRUE(ended);
    ASSERT_EQ(received.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(received[i], std::to_string(i));
}

TEST(TokenQueue, EndIsSeenOnlyAfterTheLastOfSeveralSendersIsReleased) {
    run_coroutine([]() -> net::awaitable<void> {
        // (no structured bindings inside coroutines: GCC 12 miscompiles them)
        auto queue = make_token_queue(co_await net::this_coro::executor, 100);
        TokenSender& first = queue.sender;
        TokenReceiver& receiver = queue.receiver;
        TokenSender second = first;
        EXPECT_TRUE(co_await first.push("a"));
        first.release();
        EXPECT_TRUE(co_await second.push("b"));
        second.release();
        auto a = co_await receiver.next();
        auto b = co_await receiver.next();
        auto end = co_await receiver.next();
        EXPECT_EQ(a, "a");
        EXPECT_EQ(b, "b");
        EXPECT_FALSE(end.has_value());
    });
}

TEST(TokenQueue, PushFailsOnceTheReceiverIsGoneAndWakesABlockedProducer) {
    net::io_context io;
    auto pair = make_token_queue(io.get_executor(), 2);
    TokenSender sender = pair.sender;
    std::optional<TokenReceiver> receiver(std::move(pair.receiver));
    pair.sender.release();
    std::atomic<int> accepted{0};
    std::atomic<bool> refused{false};
    std::thread producer([&] {
        while (sender.push_blocking("x")) ++accepted;
        refused = true;
    });
    while (accepted.load() < 2) std::this_thread::yield();
    receiver.reset();  // the producer is blocked on the full queue now
    producer.join();
    EXPECT_EQ(accepted.load(), 2);
    EXPECT_TRUE(refused.load());
    EXPECT_FALSE(sender.push_blocking("y"));
}

TEST(TokenQueue, AsyncPushWaitsForRoomAndCloseWakesAWaitingReceiver) {
    run_coroutine([]() -> net::awaitable<void> {
        auto executor = co_await net::this_coro::executor;
        auto queue = make_token_queue(executor, 1);
        TokenSender& sender = queue.sender;
        TokenReceiver& receiver = queue.receiver;
        EXPECT_TRUE(co_await sender.push("1"));
        bool second_pushed = false;
        net::co_spawn(
            executor,
            [&, s = sender]() mutable -> net::awaitable<void> {
                second_pushed = co_await s.push("2");
            },
            net::detached);
        auto one = co_await receiver.next();
        auto two = co_await receiver.next();
        EXPECT_EQ(*one, "1");
        EXPECT_EQ(*two, "2");
        EXPECT_TRUE(second_pushed);
        // A receiver waiting with a sender still alive is woken by close().
        net::co_spawn(
            executor,
            [&]() -> net::awaitable<void> {
                receiver.close();
                co_return;
            },
            net::detached);
        EXPECT_FALSE((co_await receiver.next()).has_value());
        EXPECT_FALSE(co_await sender.push("3"));
    });
}

}  // namespace
}  // namespace kestrovan
