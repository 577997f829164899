// A reader that leaves while the generation waits for room: it stops there, keeping what was sent.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/generation.h"
#include "engine/scheduler.h"
#include "engine/slot_store.h"
#include "generation_fixture.h"

namespace kestrovan {
namespace {

namespace net = boost::asio;
using namespace generation_test;
namespace script = scripted_model;

// A reader that takes one piece and goes away while the generation is
// parked on a full queue (room for one), or about to be. Where it stops
// depends on timing; in every case the pieces whose push succeeded are
// exactly the appended tokens, and at most one piece more (held for room, or
// refused) is echoed after them.
TEST_F(GenerationLoopTest, ReaderGoneDuringGeneration) {
    net::io_context io;
    TokenQueuePair queue = make_token_queue(io.get_executor(), 1);
    TokenReceiver& receiver = queue.receiver;
    std::optional<std::string> first;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            first = co_await receiver.next();
            receiver.close();
        },
        net::detached);
    Ended ended = generate_alone(io, std::move(queue.sender), "hi", {}, {});
    const std::string& out = ended.out;

    ASSERT_EQ(first, " Hello");
    ASSERT_TRUE(ended.history) << ended.history.error().chain();
    const TokenHistory& history = ended.history.value();
    ASSERT_GE(history.size(), 2u);
    const std::size_t appended = history.size() - 1;
    ASSERT_LT(appended, kGreetingTokens.size());
    EXPECT_EQ(
        history,
        concat({{script::kHi.id},
                TokenHistory(kGreetingTokens.begin(),
                             kGreetingTokens.begin() + static_cast<std::ptrdiff_t>(appended))}));
    std::string echo;
    for (std::size_t i = 0; i < appended; ++i) echo += kGreetingPieces[i];
    const std::string opening = opening_lines(1) + kStarting;
    EXPECT_TRUE(out == opening + echo + kDisconnected ||
                out == opening + echo + kGreetingPieces[appended] + kDisconnected)
        << out;
}
}  // namespace
}  // namespace kestrovan
