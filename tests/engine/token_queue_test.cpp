// The token queue: order, the end after the last sender, a receiver that leaves, waiting producers.
#include "engine/token_queue.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrovan {
namespace {

namespace net = boost::asio;

// What a producer thread that never blocks on the queue waits on: rung by
// the queue's room watcher.
struct RoomBell {
    std::mutex mutex;
    std::condition_variable bell;
    int rings = 0;

    void ring() {
        {
            std::lock_guard lock(mutex);
            ++rings;
        }
        bell.notify_all();
    }

    // Waits until the bell has rung more often than `seen` times.
    int wait_beyond(int seen) {
        std::unique_lock lock(mutex);
        bell.wait(lock, [&] { return rings > seen; });
        return rings;
    }
};

// Pushes `value`, waiting on the bell while the queue is full, as the
// scheduler does; returns whether it went in.
bool push_when_room(TokenSender& sender, RoomBell& room, const std::string& value) {
    for (;;) {
        int seen = 0;
        {
            std::lock_guard lock(room.mutex);
            seen = room.rings;
        }
        switch (sender.try_push(value)) {
            case TokenSender::TryPush::pushed:
                return true;
            case TokenSender::TryPush::receiver_gone:
                return false;
            case TokenSender::TryPush::full:
                room.wait_beyond(seen);
                break;
        }
    }
}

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
    RoomBell room;  // outlives the queue, whose receiver calls the watcher
    net::io_context io;
    auto queue = make_token_queue(io.get_executor(), 3);
    TokenReceiver& receiver = queue.receiver;
    std::vector<std::string> received;
    bool ended = false;
    // A producer on another thread pushes more than the queue holds, so it
    // must wait for the receiver's room several times.
    queue.sender.watch_room([&room] { room.ring(); });
    std::thread producer([s = std::move(queue.sender), &room]() mutable {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(push_when_room(s, room, std::to_string(i)));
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

TEST(TokenQueue, PushFailsOnceTheReceiverIsGoneAndTheWatcherWakesAWaitingProducer) {
    RoomBell room;
    net::io_context io;
    auto pair = make_token_queue(io.get_executor(), 2);
    TokenSender sender = pair.sender;
    std::optional<TokenReceiver> receiver(std::move(pair.receiver));
    pair.sender.release();
    sender.watch_room([&room] { room.ring(); });
    std::atomic<int> accepted{0};
    std::atomic<bool> refused{false};
    std::thread producer([&] {
        while (push_when_room(sender, room, "x")) ++accepted;
        refused = true;
    });
    while (accepted.load() < 2) std::this_thread::yield();
    EXPECT_FALSE(sender.receiver_gone());
    receiver.reset();  // the producer waits for room now, or soon will
    producer.join();
    EXPECT_EQ(accepted.load(), 2);
    EXPECT_TRUE(refused.load());
    EXPECT_TRUE(sender.receiver_gone());
    EXPECT_EQ(sender.try_push("y"), TokenSender::TryPush::receiver_gone);
}

// The watcher is called only when a value is taken after a push found the
// queue full, once for that, and when the receiver goes; never after it has
// been removed.
TEST(TokenQueue, RoomWatcherIsCalledAfterAFullPushAndWhenTheReceiverGoes) {
    run_coroutine([]() -> net::awaitable<void> {
        auto queue = make_token_queue(co_await net::this_coro::executor, 2);
        TokenSender& sender = queue.sender;
        TokenReceiver& receiver = queue.receiver;
        int calls = 0;
        sender.watch_room([&calls] { ++calls; });
        EXPECT_EQ(sender.try_push("a"), TokenSender::TryPush::pushed);
        EXPECT_EQ(*co_await receiver.next(), "a");
        EXPECT_EQ(calls, 0) << "no push had found the queue full";
        EXPECT_EQ(sender.try_push("b"), TokenSender::TryPush::pushed);
        EXPECT_EQ(sender.try_push("c"), TokenSender::TryPush::pushed);
        EXPECT_EQ(sender.try_push("d"), TokenSender::TryPush::full);
        EXPECT_EQ(sender.try_push("d"), TokenSender::TryPush::full);
        EXPECT_EQ(*co_await receiver.next(), "b");
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(*co_await receiver.next(), "c");
        EXPECT_EQ(calls, 1) << "one call per wait for room";
        receiver.close();
        EXPECT_EQ(calls, 2);
        sender.watch_room({});
        EXPECT_EQ(sender.try_push("e"), TokenSender::TryPush::receiver_gone);
        EXPECT_EQ(calls, 2);
    });
}

// What the client has taken: the values taken from the queue, until the
// receiving side measures it itself (a socket's frames that have left its
// send queue); then its count alone, however many values it has taken.
TEST(TokenQueue, PiecesTakenAreThoseTakenFromTheQueueOrWhatTheReceivingSideMeasures) {
    run_coroutine([]() -> net::awaitable<void> {
        auto queue = make_token_queue(co_await net::this_coro::executor, 4);
        TokenSender& sender = queue.sender;
        TokenReceiver& receiver = queue.receiver;
        EXPECT_EQ(sender.pieces_taken(), 0u);
        for (const char* value : {"a", "b", "c"}) sender.try_push(value);
        co_await receiver.next();
        co_await receiver.next();
        EXPECT_EQ(sender.pieces_taken(), 2u);
        std::uint64_t measured = 0;
        receiver.measure_taken([&measured] { return measured; });
        EXPECT_EQ(sender.pieces_taken(), 0u) << "taken from the queue is not taken by the client";
        co_await receiver.next();
        EXPECT_EQ(sender.pieces_taken(), 0u);
        measured = 3;
        EXPECT_EQ(sender.pieces_taken(), 3u);
        receiver.measure_taken({});
        EXPECT_EQ(sender.pieces_taken(), 3u);
    });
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
