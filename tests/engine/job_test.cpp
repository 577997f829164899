// A job from start to end: the model, the session history read and stored, the outcome, the log.
#include "engine/job.h"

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

const std::vector<std::string> kGreetingPieces{" Hello", ",", " world", "!"};

using testing::JobRun;

struct Request {
    std::string prompt;
    std::optional<std::string> session_id;
};

// One job with a reader that takes everything until the job ends; `calls`,
// when given, are the engine's llama.cpp calls for this job.
JobRun run_job(const std::shared_ptr<Engine>& engine, Request request,
               std::optional<LlamaCalls> calls = std::nullopt) {
    if (calls) engine->calls = std::move(*calls);
    JobRun run = testing::run_job(engine, std::move(request.prompt), std::move(request.session_id));
    engine->calls = LlamaCalls{};
    return run;
}

TokenHistory history_of(const Engine& engine, const std::string& session) {
    return engine.sessions.histories.at(session);
}

TEST(Job, GreetingThenSuccessAndStoredHistory) {
    auto engine = make_test_engine(scripted_model_path());
    LogRecorder log;
    JobRun run = run_job(engine, {"hi", "s1"});
    ASSERT_TRUE(run.outcome) << run.outcome.error().error.chain();
    EXPECT_EQ(run.pieces, kGreetingPieces);
    EXPECT_EQ(history_of(*engine, "s1"), kGreetingTurn) << "end-of-text is not part of the history";
    const auto messages = log.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), "Starting inference for prompt length: 2");
    EXPECT_EQ(messages[1], "Found model at: " + quote_text(scripted_model_path()));
    EXPECT_EQ(messages.back(), "Inference complete.");
}

TEST(Job, SessionHistoryGrowsAcrossRequests) {
    auto engine = make_test_engine(scripted_model_path());
    LogRecorder log;
    ASSERT_TRUE(run_job(engine, {"hi", "s1"}).outcome);
    JobRun second = run_job(engine, {"hi", "s1"});
    ASSERT_TRUE(second.outcome) << second.outcome.error().error.chain();
    EXPECT_EQ(second.pieces, kGreetingPieces);

    TokenHistory both = kGreetingTurn;
    both.insert(both.end(), kGreetingTurn.begin(), kGreetingTurn.end());
    EXPECT_EQ(history_of(*engine, "s1"), both);
    // The second job decodes the first turn and its own prompt.
    EXPECT_EQ(log.starting_with("Decoding history ("),
              (std::vector<std::string>{"Decoding history (1 tokens)...",
                                        "Decoding history (6 tokens)..."}));
    // The model is loaded once; the second job neither searches nor logs it.
    EXPECT_EQ(log.starting_with("Found model at: ").size(), 1u);
}

TEST(Job, AbsentSessionIdentifierIsTheDefaultSession) {
    auto engine = make_test_engine(scripted_model_path());
    ASSERT_TRUE(run_job(engine, {"hi", std::nullopt}).outcome);
    EXPECT_EQ(engine->sessions.histories.size(), 1u);
    EXPECT_EQ(history_of(*engine, "default"), kGreetingTurn);

    // "default" by name continues the same conversation; an empty identifier
    // is a session of its own.
    ASSERT_TRUE(run_job(engine, {"hi", "default"}).outcome);
    ASSERT_TRUE(run_job(engine, {"hi", ""}).outcome);
    EXPECT_EQ(history_of(*engine, "default").size(), 2 * kGreetingTurn.size());
    EXPECT_EQ(history_of(*engine, ""), kGreetingTurn);
    EXPECT_EQ(engine->sessions.histories.size(), 2u);
}

TEST(Job, PromptLengthIsLoggedInBytes) {
    auto engine = make_test_engine(scripted_model_path());
    for (const auto& [prompt, line] : std::vector<std::pair<std::string, std::string>>{
             {"abcde", "Starting inference for prompt length: 5"},
             {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
              "Starting inference for prompt length: 10"},
             {"", "Starting inference for prompt length: 0"}}) {
        LogRecorder log;
        ASSERT_TRUE(run_job(engine, {prompt, "bytes"}).outcome);
        ASSERT_FALSE(log.messages().empty());
        EXPECT_EQ(log.messages().front(), line);
    }
}

TEST(Job, MissingModelLeavesNoSessionEntryAndPushesNothing) {
    TempDir empty;
    CurrentDirectory inside(empty.path());
    auto engine = make_test_engine((empty.path() / "absent.gguf").string());
    LogRecorder log;
    JobRun run = run_job(engine, {"hi", "s1"});
    ASSERT_FALSE(run.outcome);
    EXPECT_TRUE(
        run.outcome.error().error.message().starts_with("GGUF Model not found. Searched in: ["))
        << run.outcome.error().error.message();
    EXPECT_EQ(run.outcome.error().kind, FailureKind::model_not_found);
    EXPECT_TRUE(run.pieces.empty());
    EXPECT_TRUE(engine->sessions.histories.empty());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Starting inference for prompt length: 2"});
}

TEST(Job, GenerationFailureLeavesAnEmptyEntryForANewSession) {
    // The context is created by the first job that needs it, so both jobs
    // meet the failing creation; "old" has a history from an earlier turn.
    auto engine = make_test_engine(scripted_model_path(), WarmLimits{0, 0});
    engine->sessions.histories["old"] = kGreetingTurn;

    LlamaCalls failing;
    failing.create_context = [](llama_model*, llama_context_params) -> llama_context* {
        return nullptr;
    };
    LogRecorder log;
    for (const std::string session : {"new", "old"}) {
        JobRun run = run_job(engine, {"hi", session}, failing);
        ASSERT_FALSE(run.outcome);
        EXPECT_EQ(run.outcome.error().error.message(), "Context init failed");
        EXPECT_EQ(run.outcome.error().kind, FailureKind::other);
        EXPECT_TRUE(run.pieces.empty());
    }
    EXPECT_EQ(history_of(*engine, "new"), TokenHistory{});
    EXPECT_EQ(history_of(*engine, "old"), kGreetingTurn);
    EXPECT_TRUE(log.starting_with("Inference complete.").empty());
}

TEST(Job, FaultInTheGenerationWorkerIsAJoinError) {
    auto engine = make_test_engine(scripted_model_path());
    LlamaCalls faulty;
    faulty.create_context = [](llama_model*, llama_context_params) -> llama_context* {
        throw std::runtime_error("context fault");
    };
    JobRun run = run_job(engine, {"hi", "s1"}, faulty);
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.outcome.error().error.message(), "Join error");
    EXPECT_EQ(run.outcome.error().error.chain(), "Join error: context fault");
    EXPECT_EQ(run.outcome.error().kind, FailureKind::other);
    EXPECT_TRUE(run.pieces.empty());
    EXPECT_EQ(history_of(*engine, "s1"), TokenHistory{});
}

// The reader is gone before anything is pushed: the generation stops at its
// first push, yet the job stores what there is and succeeds.
TEST(Job, ReceiverGoneBeforeTheFirstPieceIsStillSuccess) {
    auto engine = make_test_engine(scripted_model_path());
    LogRecorder log;
    net::io_context context;
    JobAnswer answer = start_job(context.get_executor(), engine, "hi", "s1");
    answer.close();
    context.run();
    const std::optional<JobOutcome> outcome = answer.outcome();
    ASSERT_TRUE(outcome) << "the job did not end";
    ASSERT_TRUE(*outcome) << outcome->error().error.chain();
    EXPECT_EQ(history_of(*engine, "s1"), TokenHistory{sm::kHi.id});
    const auto messages = log.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "Client disconnected during generation.");
    EXPECT_EQ(messages.back(), "Inference complete.");
}

// A job whose answer nobody reads yet does not hold up another job of
// another session: that one reads and stores its own history meanwhile, so
// the session map's lock is not held while pieces wait for their reader.
TEST(Job, UnreadAnswerDoesNotHoldUpOtherJobs) {
    auto engine = make_test_engine(scripted_model_path());
    net::io_context context;
    JobAnswer unread = start_job(context.get_executor(), engine, "hi", "unread");

    auto driver = [](std::shared_ptr<Engine> shared,
                     JobAnswer unread_answer) -> net::awaitable<JobRun> {
        auto executor = co_await net::this_coro::executor;
        net::steady_timer timer(executor);
        // Wait until the unread job has stored its history.
        for (;;) {
            {
                auto guard = co_await shared->sessions.lock.lock();
                auto entry = shared->sessions.histories.find("unread");
                if (entry != shared->sessions.histories.end() && !entry->second.empty()) break;
            }
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(net::use_awaitable);
        }
        JobRun other = co_await testing::read_job(start_job(executor, shared, "hi", "other"));
        // Now the unread answer is read: nothing of it was lost.
        JobRun late = co_await testing::read_job(std::move(unread_answer));
        EXPECT_EQ(late.pieces, kGreetingPieces);
        EXPECT_TRUE(late.outcome);
        co_return other;
    };
    auto other = spawn(context, driver(engine, std::move(unread)));

    // A held lock would leave the second job waiting for ever; the bound only
    // turns that hang into a failure.
    context.run_for(std::chrono::minutes(2));
    ASSERT_TRUE(*other) << "the second job did not finish while the first one waited";
    ASSERT_TRUE((*other)->outcome) << (*other)->outcome.error().error.chain();
    EXPECT_EQ((*other)->pieces, kGreetingPieces);
    EXPECT_EQ(history_of(*engine, "other"), kGreetingTurn);
}

}  // namespace
}  // namespace kestrovan
