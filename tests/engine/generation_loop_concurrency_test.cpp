// A reader that leaves while the generation waits to push: it stops there, keeping what was sent.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/generation_loop.h"
#include "generation_loop_fixture.h"

namespace kestrovan {
namespace {

namespace net = boost::asio;
using namespace generation_loop_test;
namespace script = scripted_model;

// A reader that takes one piece and goes away while the generation thread
// waits on a full queue (room for one). Which push fails depends on timing;
// in every case the pieces whose push succeeded are exactly the appended
// tokens, and the failed piece is echoed after them.
TEST_F(GenerationLoopTest, ReaderGoneDuringGeneration) {
    net::io_context io;
    TokenQueuePair queue = make_token_queue(io.get_executor(), 1);
    TokenReceiver& receiver = queue.receiver;
    ::testing::internal::CaptureStdout();
    std::optional<Result<KeptGeneration>> result;
    std::thread generation([&result, sender = std::move(queue.sender)]() mutable {
        result.emplace(perform_inference(model_, "hi", {}, std::move(sender), std::nullopt, {}));
    });
    std::optional<std::string> first;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            first = co_await receiver.next();
            receiver.close();
        },
        net::detached);
    io.run();
    generation.join();
    const std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(first, " Hello");
    ASSERT_TRUE(result && *result) << result->error().chain();
    const TokenHistory& history = result->value().history;
    ASSERT_GE(history.size(), 2u);
    const std::size_t appended = history.size() - 1;
    ASSERT_LT(appended, kGreetingTokens.size());
    EXPECT_EQ(
        history,
        concat({{script::kHi.id},
                TokenHistory(kGreetingTokens.begin(),
                             kGreetingTokens.begin() + static_cast<std::ptrdiff_t>(appended))}));
    std::string echo;
    for (std::size_t i = 0; i <= appended; ++i) echo += kGreetingPieces[i];
    EXPECT_EQ(out, opening_lines(1) + kStarting + echo + kDisconnected);
}
}  // namespace
}  // namespace kestrovan
