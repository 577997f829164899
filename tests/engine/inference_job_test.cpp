#include "engine/inference_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/quoted_text.h"
#include "engine_test_support.h"

namespace kestrovan {
namespace {

namespace net = boost::asio;
using namespace engine_test;
namespace sm = scripted_model;

const TokenHistory kGreetingTurn{sm::kHi.id, sm::kHello.id, sm::kComma.id, sm::kWorld.id,
                                 sm::kBang.id};

std::vector<StreamResponse> greeting_messages() {
    return {{" Hello", false}, {",", false}, {" world", false}, {"!", false}, {"", true}};
}

net::awaitable<std::vector<StreamResponse>> collect(TokenReceiver receiver) {
    std::vector<StreamResponse> received;
    while (auto value = co_await receiver.next()) received.push_back(std::move(*value));
    co_return received;
}

struct JobRun {
    Status status;
    std::vector<StreamResponse> received;
};

// One job with a reader that takes everything until the queue closes.
JobRun run_job(std::shared_ptr<AppState> state, StreamRequest request, LlamaCalls calls = {}) {
    net::io_context context;
    auto queue = make_token_queue(context.get_executor());
    auto status = spawn(context, run_inference_outer(std::move(state), std::move(request),
                                                     std::move(queue.sender), std::move(calls)));
    auto received = spawn(context, collect(std::move(queue.receiver)));
    context.run();
    if (!*status || !*received) throw std::runtime_error("the job did not finish");
    return {std::move(**status), std::move(**received)};
}

TokenHistory history_of(const AppState& state, const std::string& session) {
    return state.sessions->histories.at(session);
}

TEST(InferenceJob, GreetingThenFinalMessageAndStoredHistory) {
    auto state = make_state(scripted_model_path());
    LogRecorder log;
    JobRun run = run_job(state, {"hi", "s1"});
    ASSERT_TRUE(run.status) << run.status.error().chain();
    // The final message comes after the last piece, exactly once.
    EXPECT_EQ(run.received, greeting_messages());
    EXPECT_EQ(history_of(*state, "s1"), kGreetingTurn) << "end-of-text is not part of the history";
    const auto messages = log.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), "Starting inference for prompt length: 2");
    EXPECT_EQ(messages[1], "Found model at: " + quote_text(scripted_model_path()));
    EXPECT_EQ(messages.back(), "Inference complete.");
}

TEST(InferenceJob, SessionHistoryGrowsAcrossRequests) {
    auto state = make_state(scripted_model_path());
    LogRecorder log;
    ASSERT_TRUE(run_job(state, {"hi", "s1"}).status);
    JobRun second = run_job(state, {"hi", "s1"});
    ASSERT_TRUE(second.status) << second.status.error().chain();
    EXPECT_EQ(second.received, greeting_messages());

    TokenHistory both = kGreetingTurn;
    both.insert(both.end(), kGreetingTurn.begin(), kGreetingTurn.end());
    EXPECT_EQ(history_of(*state, "s1"), both);
    // The second job decodes the first turn and its own prompt.
    EXPECT_EQ(log.starting_with("Decoding history ("),
              (std::vector<std::string>{"Decoding history (1 tokens)...",
                                        "Decoding history (6 tokens)..."}));
    // The model is loaded once; the second job neither searches nor logs it.
    EXPECT_EQ(log.starting_with("Found model at: ").size(), 1u);
}

TEST(InferenceJob, AbsentSessionIdentifierIsTheDefaultSession) {
    auto state = make_state(scripted_model_path());
    ASSERT_TRUE(run_job(state, {"hi", std::nullopt}).status);
    EXPECT_EQ(state->sessions->histories.size(), 1u);
    EXPECT_EQ(history_of(*state, "default"), kGreetingTurn);

    // "default" by name continues the same conversation; an empty identifier
    // is a session of its own.
    ASSERT_TRUE(run_job(state, {"hi", "default"}).status);
    ASSERT_TRUE(run_job(state, {"hi", ""}).status);
    EXPECT_EQ(history_of(*state, "default").size(), 2 * kGreetingTurn.size());
    EXPECT_EQ(history_of(*state, ""), kGreetingTurn);
    EXPECT_EQ(state->sessions->histories.size(), 2u);
}

TEST(InferenceJob, PromptLengthIsLoggedInBytes) {
    auto state = make_state(scripted_model_path());
    for (const auto& [prompt, line] : std::vector<std::pair<std::string, std::string>>{
             {"abcde", "Starting inference for prompt length: 5"},
             {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
              "Starting inference for prompt length: 10"},
             {"", "Starting inference for prompt length: 0"}}) {
        LogRecorder log;
        ASSERT_TRUE(run_job(state, {prompt, "bytes"}).status);
        ASSERT_FALSE(log.messages().empty());
        EXPECT_EQ(log.messages().front(), line);
    }
}

TEST(InferenceJob, MissingModelLeavesNoSessionEntryAndPushesNothing) {
    TempDir empty;
    CurrentDirectory inside(empty.path());
    auto state = make_state((empty.path() / "absent.gguf").string());
    LogRecorder log;
    JobRun run = run_job(state, {"hi", "s1"});
    ASSERT_FALSE(run.status);
    EXPECT_TRUE(run.status.error().message().starts_with("GGUF Model not found. Searched in: ["))
        << run.status.error().message();
    EXPECT_TRUE(run.received.empty());
    EXPECT_TRUE(state->sessions->histories.empty());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Starting inference for prompt length: 2"});
}

TEST(InferenceJob, GenerationFailureLeavesAnEmptyEntryForANewSession) {
    auto state = make_state(scripted_model_path());
    // No context is kept, so the session "old" too needs a new one and meets
    // the failing creation (a kept context's failures: prefix_reuse_test).
    state->sessions->warm = std::make_shared<WarmContexts>(WarmLimits{0, 0});
    ASSERT_TRUE(run_job(state, {"hi", "old"}).status);

    LlamaCalls failing;
    failing.create_context = [](llama_model*, llama_context_params) -> llama_context* {
        return nullptr;
    };
    LogRecorder log;
    for (const std::string session : {"new", "old"}) {
        JobRun run = run_job(state, {"hi", session}, failing);
        ASSERT_FALSE(run.status);
        EXPECT_EQ(run.status.error().message(), "Context init failed");
        EXPECT_TRUE(run.received.empty()) << "no final message after a failure";
    }
    EXPECT_EQ(history_of(*state, "new"), TokenHistory{});
    EXPECT_EQ(history_of(*state, "old"), kGreetingTurn);
    EXPECT_TRUE(log.starting_with("Inference complete.").empty());
}

TEST(InferenceJob, FaultInTheGenerationWorkerIsAJoinError) {
    auto state = make_state(scripted_model_path());
    LlamaCalls faulty;
    faulty.create_context = [](llama_model*, llama_context_params) -> llama_context* {
        throw std::runtime_error("context fault");
    };
    JobRun run = run_job(state, {"hi", "s1"}, faulty);
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().message(), "Join error");
    EXPECT_EQ(run.status.error().chain(), "Join error: context fault");
    EXPECT_TRUE(run.received.empty());
    EXPECT_EQ(history_of(*state, "s1"), TokenHistory{});
}

// The reader is gone before anything is pushed: the generation stops at its
// first push, and the final push fails too, yet the job stores what there is
// and succeeds.
TEST(InferenceJob, ReceiverGoneBeforeTheFinalPushIsStillSuccess) {
    auto state = make_state(scripted_model_path());
    LogRecorder log;
    net::io_context context;
    std::optional<Status> status;
    {
        auto queue = make_token_queue(context.get_executor());
        queue.receiver.close();
        auto job =
            spawn(context, run_inference_outer(state, {"hi", "s1"}, std::move(queue.sender)));
        context.run();
        ASSERT_TRUE(*job);
        status.emplace(std::move(**job));
    }
    ASSERT_TRUE(*status) << status->error().chain();
    EXPECT_EQ(history_of(*state, "s1"), TokenHistory{sm::kHi.id});
    const auto messages = log.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "Client disconnected during generation.");
    EXPECT_EQ(messages.back(), "Inference complete.");
}

// A job whose reader has stopped reading waits in its final push; another
// job meanwhile reads and stores its own history, so the session map's lock
// is not held during that wait.
TEST(InferenceJob, SlowReaderDoesNotHoldUpOtherJobs) {
    auto state = make_state(scripted_model_path());
    net::io_context context;
    // Room for the four pieces only: the final message finds the queue full.
    auto stalled = make_token_queue(context.get_executor(), 4);
    auto stalled_status =
        spawn(context, run_inference_outer(state, {"hi", "stalled"}, std::move(stalled.sender)));

    auto driver = [](std::shared_ptr<AppState> shared,
                     TokenReceiver stalled_reader) -> net::awaitable<JobRun> {
        auto executor = co_await net::this_coro::executor;
        net::steady_timer timer(executor);
        // Once the stalled job has stored its history it goes on to its final
        // push, where it stays until its queue is read.
        for (;;) {
            {
                auto guard = co_await shared->sessions->lock.lock();
                auto entry = shared->sessions->histories.find("stalled");
                if (entry != shared->sessions->histories.end() && !entry->second.empty()) break;
            }
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(net::use_awaitable);
        }
        auto queue = make_token_queue(executor);
        Status status =
            co_await run_inference_outer(shared, {"hi", "other"}, std::move(queue.sender));
        std::vector<StreamResponse> received = co_await collect(std::move(queue.receiver));
        // Now the stalled job may finish.
        std::vector<StreamResponse> stalled_received = co_await collect(std::move(stalled_reader));
        EXPECT_EQ(stalled_received, greeting_messages());
        co_return JobRun{std::move(status), std::move(received)};
    };
    auto other = spawn(context, driver(state, std::move(stalled.receiver)));

    // A held lock would leave the second job waiting for ever; the bound only
    // turns that hang into a failure.
    context.run_for(std::chrono::minutes(2));
    ASSERT_TRUE(*other) << "the second job did not finish while the first one waited";
    ASSERT_TRUE((*other)->status) << (*other)->status.error().chain();
    EXPECT_EQ((*other)->received, greeting_messages());
    EXPECT_EQ(history_of(*state, "other"), kGreetingTurn);
    ASSERT_TRUE(*stalled_status);
    EXPECT_TRUE(**stalled_status);
}

}  // namespace
}  // namespace kestrovan
