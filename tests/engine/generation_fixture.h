// Generations as their tests drive them: the scripted model, one run on a scheduler, its log lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <llama-cpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/activity_log.h"
#include "engine/generation.h"
#include "engine/machine.h"
#include "engine/scheduler.h"
#include "engine/slot_store.h"
#include "support/test_engine.h"
#include "test_model/scripted_model.h"

namespace kestrovan::generation_test {

namespace net = boost::asio;
namespace script = scripted_model;

inline std::string info(std::string_view message) {
    return "[INFO] " + std::string(message) + "\n";
}

// The log lines every generation that gets a context starts with.
inline std::string opening_lines(std::size_t history_length) {
    return info("Initializing context with " +
                std::to_string(generation_threads(available_processors())) + " threads...") +
           info("Decoding history (" + std::to_string(history_length) + " tokens)...");
}

inline const std::string kStarting = info("Starting token generation...");
inline const std::string kEndOfGeneration = info("End of generation token reached.");
inline const std::string kChatMlStop = info("ChatML stop sequence reached.");
inline const std::string kDisconnected = info("Client disconnected during generation.");
inline const std::string kDecodeFailed = info("Decode failed during generation.");

// Tokens no script uses, distinct from one another, so that a history made of
// them shows exactly which part survived a cut.
inline TokenHistory filler(std::size_t count) {
    TokenHistory tokens(count);
    for (std::size_t i = 0; i < count; ++i) tokens[i] = static_cast<llama_token>(100000 + i);
    return tokens;
}

inline TokenHistory concat(std::initializer_list<TokenHistory> parts) {
    TokenHistory all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline const TokenHistory kGreetingTokens{script::kHello.id, script::kComma.id, script::kWorld.id,
                                          script::kBang.id};
inline const std::vector<std::string> kGreetingPieces{" Hello", ",", " world", "!"};

struct Outcome {
    Result<TokenHistory> history;
    std::vector<std::string> delivered;  // what the queue's reader got
    std::string out;                     // standard output: log lines and echoed pieces
};

inline std::vector<std::string> drain(net::io_context& io, TokenReceiver& receiver) {
    std::vector<std::string> values;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            while (auto value = co_await receiver.next()) values.push_back(std::move(*value));
        },
        net::detached);
    io.run();
    io.restart();
    return values;
}

class GenerationLoopTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        backend_ = kestrovan::testing::shared_test_backend();
        const std::string path = std::string(KESTROVAN_TEST_MODEL_DIR) + "/" + script::kFileName;
        llama_model_ptr loaded(
            llama_model_load_from_file(path.c_str(), llama_model_default_params()));
        ASSERT_TRUE(loaded) << "cannot load " << path;
        model_ = SharedModel(std::move(loaded));
    }

    static void TearDownTestSuite() {
        model_.reset();
        backend_.reset();
    }

    void SetUp() override {
        if (!model_) GTEST_SKIP() << "no scripted model";
    }

    // What a generation ended with, and what it wrote on standard output.
    struct Ended {
        Result<TokenHistory> history;
        std::string out;
    };

    // Runs one generation of `prompt` after `history` on a scheduler of its
    // own (one slot, nothing kept), its pieces going to `sender`.
    static Ended generate_alone(net::io_context& io, TokenSender sender, const std::string& prompt,
                                TokenHistory history, const LlamaCalls& calls) {
        ::testing::internal::CaptureStdout();
        std::optional<Result<TokenHistory>> generated;
        {
            SlotStore store(WarmLimits{0, 0});
            Scheduler scheduler(store);
            net::co_spawn(
                io,
                [&,
                 request =
                     GenerationRequest{
                         model_, "s", history_to_decode(model_.get(), std::move(history), prompt),
                         std::move(sender), calls}]() mutable -> net::awaitable<void> {
                    generated.emplace(co_await scheduler.generate(std::move(request)));
                },
                net::detached);
            io.run();
            io.restart();
        }
        // Log lines reach standard output through its writer thread.
        wait_until_standard_output_written(std::chrono::seconds(10));
        std::string out = ::testing::internal::GetCapturedStdout();
        return Ended{generated ? std::move(*generated)
                               : Result<TokenHistory>(Error::from("the generation did not end")),
                     std::move(out)};
    }

    // Runs one generation alone with a queue roomy enough never to fill, then
    // reads everything the queue delivered. With `reader_gone` the receiving
    // end is closed before the generation starts.
    static Outcome generate(const std::string& prompt, TokenHistory history,
                            const LlamaCalls& calls = {}, bool reader_gone = false) {
        net::io_context io;
        TokenQueuePair queue = make_token_queue(io.get_executor(), 10000);
        if (reader_gone) queue.receiver.close();
        Ended ended =
            generate_alone(io, std::move(queue.sender), prompt, std::move(history), calls);
        std::vector<std::string> delivered = drain(io, queue.receiver);
        return Outcome{std::move(ended.history), std::move(delivered), std::move(ended.out)};
    }

    static std::vector<std::string> responses(const std::vector<std::string>& pieces) {
        return pieces;
    }

    static inline std::shared_ptr<LlamaBackend> backend_;
    static inline SharedModel model_;
};

}  // namespace kestrovan::generation_test
