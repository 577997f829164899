// A reader that leaves before, after or during the generation: it stops there, keeping what was
// sent.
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

// A reader gone before the generation starts: the history decode is not
// begun, nothing is sampled or echoed, and the history holds the prompt.
TEST_F(GenerationLoopTest, ReaderGoneBeforeTheFirstPiece) {
    int decodes = 0;
    LlamaCalls calls;
    calls.decode = [&](llama_context* context, llama_batch batch) {
        ++decodes;
        return llama_decode(context, batch);
    };
    Outcome outcome = generate("hi", filler(3000), calls, /*reader_gone=*/true);
    ASSERT_TRUE(outcome.history) << outcome.history.error().chain();
    EXPECT_EQ(outcome.out, opening_lines(3001) + kDisconnected);
    EXPECT_TRUE(outcome.delivered.empty());
    EXPECT_EQ(outcome.history.value(), concat({filler(3000), {script::kHi.id}}));
    EXPECT_EQ(decodes, 0);
}

// A reader that goes away after the history decode, before the first push:
// the piece is echoed but neither delivered nor appended to the history.
TEST_F(GenerationLoopTest, ReaderGoneAfterTheHistoryDecode) {
    net::io_context io;
    std::optional<TokenReceiver> receiver;
    LlamaCalls calls;
    calls.decode = [&](llama_context* context, llama_batch batch) {
        const std::int32_t code = llama_decode(context, batch);
        receiver->close();
        return code;
    };
    auto [sender, queue_receiver] = make_token_queue(io.get_executor(), 10);
    receiver.emplace(std::move(queue_receiver));
    ::testing::internal::CaptureStdout();
    Result<KeptGeneration> generated =
        perform_inference(model_, "hi", {}, std::move(sender), std::nullopt, calls);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(generated) << generated.error().chain();
    EXPECT_EQ(out, opening_lines(1) + kStarting + " Hello" + kDisconnected);
    EXPECT_TRUE(drain(io, *receiver).empty());
    EXPECT_EQ(generated.value().history, TokenHistory{script::kHi.id});
    EXPECT_TRUE(generated.value().warm);
}

// A reader that takes one piece and goes away while the generation thread
// waits on a full queue (room for one). Where the generation stops depends
// on timing: at a push that fails, whose piece is echoed after the appended
// ones, or inside the decode of the last appended token, which the abort
// callback stops. In every case the pieces whose push succeeded are exactly
// the appended tokens.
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
    for (std::size_t i = 0; i < appended; ++i) echo += kGreetingPieces[i];
    const std::string stopped_at_push =
        opening_lines(1) + kStarting + echo + kGreetingPieces[appended] + kDisconnected;
    const std::string stopped_in_decode = opening_lines(1) + kStarting + echo + kDisconnected;
    EXPECT_TRUE(out == stopped_at_push || out == stopped_in_decode) << out;
}

}  // namespace
}  // namespace kestrovan
