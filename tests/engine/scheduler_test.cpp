// Several sessions at once in one shared context: each answers as alone; stalls, stops, arrival
// order.
//
// These tests run jobs of several sessions on one engine at the same time,
// each joining at a chosen moment of another's work, on the scripted model
// with random layer weights (its logits depend on attention over the whole
// history), and compare every answer, stored history and row of logits bit
// for bit with the same session run alone. The moments are reached by
// holding the scheduler's thread inside a decode until the newcomer has been
// handed over; nothing waits for a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/generation.h"
#include "engine/history_layout.h"
#include "engine/job.h"
#include "engine/machine.h"
#include "engine/slot_store.h"
#include "engine/step_batching.h"
#include "engine/tokenizer.h"
#include "prefix_reuse_support.h"

namespace kestrovan {
namespace {

namespace net = boost::asio;
using namespace engine_test;
using namespace prefix_reuse;
namespace sm = scripted_model;

const std::vector<std::string> kGreetingPieces{" Hello", ",", " world", "!"};

// Holds the calling thread (the scheduler's, inside a decode) until `ready`
// holds; gives up after two minutes so that a fault becomes a failure, not a
// hang. Returns whether `ready` came to hold.
bool hold_until(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Suspends the calling coroutine, without holding its thread, until `ready` holds.
net::awaitable<void> until(std::function<bool()> ready) {
    net::steady_timer timer(co_await net::this_coro::executor);
    while (!ready()) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(net::use_awaitable);
    }
}

// Whether the batch holds a token of `sequence` at `position`.
bool batch_has(const llama_batch& batch, llama_seq_id sequence, llama_pos position) {
    for (std::int32_t i = 0; i < batch.n_tokens; ++i) {
        if (batch.seq_id[i][0] == sequence && batch.pos[i] == position) return true;
    }
    return false;
}

// How many sequences the batch holds more than one row of: the history calls
// it decodes (a step is one row per sequence).
std::size_t history_calls_in(const llama_batch& batch) {
    std::map<llama_seq_id, std::size_t> rows;
    for (std::int32_t i = 0; i < batch.n_tokens; ++i) ++rows[batch.seq_id[i][0]];
    return static_cast<std::size_t>(std::count_if(
        rows.begin(), rows.end(), [](const auto& entry) { return entry.second > 1; }));
}

// A session in a scenario: its stored history of distinct tokens, answered
// with the greeting, and the moment it joins: with the first session, or
// when an earlier session's decode reaches a position (the position of a
// history call's first token, or of a step's token). A session that joins
// later takes the lowest free slot, so part k decodes in sequence k.
struct Part {
    std::size_t stored;
    struct Moment {
        std::size_t part;
        llama_pos position;
    };
    std::optional<Moment> joins;
};

struct Scenario {
    const char* name;
    std::vector<Part> parts;
    std::size_t together;  // sessions in one step's decode, at least, where steps may share one
    // Sessions with conversations of 4000 tokens that run first, on an engine
    // of as many slots, so that the parts take over slots holding them.
    std::size_t long_conversations = 0;
    // Sessions whose history calls share one decode, at least, where steps may share one.
    std::size_t calls_together = 0;
};

// The context's self-check decides whether steps share a decode: for the
// q8_0 model it finds batched steps exact, and the steps of several sessions
// are one batch, five rows at most; made to find a difference, each step is
// a decode of its own. Either way, every answer and every row of logits is
// its own. (The Q4_K_M model whose matrices the CPU backend would repack has
// layers that outweigh the script and answers at length: its batched steps
// are compared row by row in the step batching tests instead.)
TEST(Scheduler, SessionsAtOnceAnswerAsEachAlone) {
    struct Model {
        std::string path;
        bool steps_shared;
        std::optional<StepCheck> forced;  // what the self-check is made to find
    };
    const std::string dir = KESTROVAN_TEST_MODEL_DIR;
    const std::vector<Model> models = {{dir + "/" + sm::kRandomQ8FileName, true, {}},
                                       {dir + "/" + sm::kRandomFileName, false, StepCheck::differ}};
    const auto with_check = [](LlamaCalls calls, const Model& model) {
        if (model.forced) {
            calls.check_steps = [found = *model.forced](llama_context*) { return found; };
        }
        return calls;
    };
    const std::vector<Scenario> scenarios = {
        {"two arriving together", {{300, {}}, {700, {}}}, 1},
        // The first decodes its history in calls at 0, 512 and 1024.
        {"joining during another's history decode", {{1500, {}}, {40, {{0, 512}}}}, 2},
        // The first takes its steps at 601 … 604.
        {"joining during another's generation", {{600, {}}, {20, {{0, 602}}}}, 2},
        // The second joins at the first's first step, the third at the
        // second's history call; then all three step together.
        {"three joining at different moments", {{200, {}}, {100, {{0, 201}}}, {50, {{1, 0}}}}, 3},
        {"in slots that held long conversations", {{900, {}}, {300, {{0, 512}}}}, 2, 2},
        // The four join at the first's first history call and decode their
        // histories beside its last one (64 tokens): then five rows step in
        // one decode, four of them in a group of four.
        {"five stepping together",
         {{1600, {}}, {20, {{0, 0}}}, {30, {{0, 0}}}, {40, {{0, 0}}}, {50, {{0, 0}}}},
         5,
         0,
         4},
        // Short histories share one decode, beside the first's last call (64
        // tokens and more: a call of its own), and so does the one of 70.
        {"short histories decoded in one call",
         {{1600, {}}, {3, {{0, 0}}}, {61, {{0, 0}}}, {70, {{0, 0}}}, {30, {{0, 0}}}},
         5,
         0,
         3},
    };
    for (const auto& model : models) {
        SCOPED_TRACE(model.path);
        llama_token first_token = 100000;
        for (const auto& scenario : scenarios) {
            SCOPED_TRACE(scenario.name);
            const std::size_t count = scenario.parts.size();
            std::vector<std::string> sessions;
            std::vector<TokenHistory> stored;
            for (const auto& part : scenario.parts) {
                sessions.push_back("part " + std::to_string(sessions.size()));
                stored.push_back(filler(part.stored, first_token));
                first_token += static_cast<llama_token>(part.stored);
            }

            // Each alone, on an engine of one slot, decoding with one thread.
            std::vector<Turn> alone(count);
            testing::on_two_processors([&] {
                for (std::size_t k = 0; k < count; ++k) {
                    auto engine = make_test_engine(model.path, kNone);
                    engine->sessions.histories[sessions[k]] = stored[k];
                    alone[k] = run_turn(engine, sessions[k], "hi");
                }
            });

            const std::size_t slots = std::max<std::size_t>(count, scenario.long_conversations);
            auto engine = make_test_engine(
                model.path, WarmLimits{slots, std::numeric_limits<std::uint64_t>::max()});
            engine->calls = with_check(LlamaCalls{}, model);
            for (std::size_t k = 0; k < scenario.long_conversations; ++k) {
                const std::string session = "long " + std::to_string(k);
                engine->sessions.histories[session] = filler(4000, first_token);
                first_token += 4000;
                ASSERT_TRUE(testing::run_job(engine, "hi", session).outcome);
            }
            for (std::size_t k = 0; k < count; ++k)
                engine->sessions.histories[sessions[k]] = stored[k];

            auto record = std::make_shared<DecodeRecord>();
            std::vector<std::atomic<bool>> reached(count);
            std::atomic<std::size_t> together = 0;
            std::atomic<std::size_t> calls_together = 0;
            std::atomic<bool> held = true;
            record->before_decode = [&](const llama_batch& batch) {
                std::set<llama_seq_id> in_batch;
                for (std::int32_t i = 0; i < batch.n_tokens; ++i)
                    in_batch.insert(batch.seq_id[i][0]);
                together = std::max(together.load(), in_batch.size());
                calls_together = std::max(calls_together.load(), history_calls_in(batch));

                // Held until every session joining at this moment waits.
                std::size_t joining = 0;
                for (std::size_t k = 0; k < count; ++k) {
                    const auto& joins = scenario.parts[k].joins;
                    if (!joins || reached[k] ||
                        !batch_has(batch, static_cast<llama_seq_id>(joins->part), joins->position))
                        continue;
                    reached[k] = true;
                    ++joining;
                }
                if (joining > 0) {
                    held =
                        held && hold_until([&] { return engine->scheduler.waiting() >= joining; });
                }
            };

            net::io_context context;
            std::vector<std::shared_ptr<std::optional<testing::JobRun>>> runs(count);
            engine->calls = with_check(recording_calls(record), model);
            net::co_spawn(
                context,
                [&]() -> net::awaitable<void> {
                    const auto executor = co_await net::this_coro::executor;
                    for (std::size_t k = 0; k < count; ++k) {
                        if (scenario.parts[k].joins)
                            co_await until([&] { return reached[k].load(); });
                        runs[k] = spawn(context, testing::read_job(start_job(executor, engine, "hi",
                                                                             sessions[k])));
                    }
                },
                net::detached);
            context.run_for(std::chrono::minutes(5));
            engine->calls = LlamaCalls{};
            ASSERT_TRUE(held) << "a newcomer never reached the scheduler";

            for (std::size_t k = 0; k < count; ++k) {
                SCOPED_TRACE(sessions[k]);
                ASSERT_TRUE(runs[k] && *runs[k]) << "the job did not end";
                ASSERT_TRUE((*runs[k])->outcome) << (*runs[k])->outcome.error().error.chain();
                EXPECT_TRUE(!scenario.parts[k].joins || reached[k]);
                EXPECT_EQ((*runs[k])->pieces, alone[k].pieces);
                EXPECT_EQ((*runs[k])->pieces, kGreetingPieces);
                EXPECT_EQ(engine->sessions.histories.at(sessions[k]), alone[k].stored);
                // The session's slot: the sequence whose first token is its own.
                const SequenceRecord& own = alone[k].decoded->sequences[0];
                auto slot = std::find_if(
                    record->sequences.begin(), record->sequences.end(), [&](const auto& entry) {
                        return entry.second.tokens.front() == own.tokens.front();
                    });
                ASSERT_NE(slot, record->sequences.end());
                const SequenceRecord& seen = slot->second;
                EXPECT_EQ(seen.tokens, own.tokens);
                EXPECT_EQ(seen.positions, own.positions);
                EXPECT_TRUE(same_logits(seen.logits, own.logits));
            }
            if (model.steps_shared) {
                EXPECT_GE(together.load(), scenario.together);
                EXPECT_GE(calls_together.load(), scenario.calls_together);
            } else {
                EXPECT_EQ(together.load(), 1u);
            }
        }
    }
}

// A reader that stops reading parks its own generation only: its steps stop
// once its queue is full, while another session's job runs to its end. When
// the parked answer is closed, the job stores what was delivered.
TEST(Scheduler, StalledReaderDoesNotHoldUpAnotherSession) {
    auto engine = make_engine_keeping(kUnlimited);
    engine->sessions.histories["stalled"] = filler(6143);
    // The generation repeats " loop"; its 100th token, decoded at 6243,
    // fills the queue, and the next one waits for room.
    constexpr llama_pos kLastStep = 6144 + 99;
    auto record = std::make_shared<DecodeRecord>();
    std::atomic<bool> full = false;
    record->before_decode = [&](const llama_batch& batch) {
        if (batch_has(batch, 0, kLastStep)) full = true;
    };
    LogRecorder log;
    net::io_context context;
    engine->calls = recording_calls(record);
    std::optional<JobAnswer> stalled;
    stalled.emplace(start_job(context.get_executor(), engine, "loop", "stalled"));
    std::optional<testing::JobRun> other;
    std::optional<JobOutcome> stalled_outcome;
    std::vector<llama_pos> stalled_positions;
    net::co_spawn(
        context,
        [&]() -> net::awaitable<void> {
            co_await until([&] { return full.load(); });
            other = co_await testing::read_job(
                start_job(co_await net::this_coro::executor, engine, "hi", "other"));
            {
                std::lock_guard lock(record->mutex);
                stalled_positions = record->sequences[0].positions;
            }
            stalled->close();
            co_await until([&] { return stalled->outcome().has_value(); });
            stalled_outcome = stalled->outcome();
        },
        net::detached);
    context.run_for(std::chrono::minutes(5));
    engine->calls = LlamaCalls{};

    ASSERT_TRUE(other) << "the other session's job did not end";
    ASSERT_TRUE(other->outcome) << other->outcome.error().error.chain();
    EXPECT_EQ(other->pieces, kGreetingPieces);
    ASSERT_FALSE(stalled_positions.empty());
    EXPECT_EQ(*std::max_element(stalled_positions.begin(), stalled_positions.end()), kLastStep)
        << "the stalled generation went on stepping";

    ASSERT_TRUE(stalled_outcome) << "the stalled job did not end";
    ASSERT_TRUE(*stalled_outcome) << stalled_outcome->error().error.chain();
    TokenHistory expected = filler(6143);
    expected.push_back(sm::kLoop.id);
    expected.insert(expected.end(), 100, sm::kSpaceLoop.id);
    EXPECT_EQ(engine->sessions.histories.at("stalled"), expected);
    EXPECT_EQ(log.starting_with("Client disconnected during generation.").size(), 1u);
}

// Readers that stop reading and stay connected, more of them than there are
// slots: each generation ends once its reader has taken nothing for the
// bound, as if the reader had left, so the slots free up and a newcomer is
// answered. A reader that comes back still gets every piece sent, then the
// end of its answer; the session stores what was delivered.
TEST(Scheduler, StuckReadersGiveUpTheirSlots) {
    constexpr auto kBound = std::chrono::milliseconds(100);
    auto engine = make_test_engine(
        random_model_path(), WarmLimits{2, std::numeric_limits<std::uint64_t>::max()}, kBound);
    LogRecorder log;
    net::io_context context;
    std::vector<JobAnswer> stuck;
    for (int k = 0; k < 3; ++k) {
        stuck.push_back(
            start_job(context.get_executor(), engine, "loop", "st" + std::to_string(k)));
    }
    std::optional<testing::JobRun> newcomer;
    std::vector<testing::JobRun> came_back;
    net::co_spawn(
        context,
        [&]() -> net::awaitable<void> {
            newcomer = co_await testing::read_job(
                start_job(co_await net::this_coro::executor, engine, "hi", "new"));
            for (JobAnswer& answer : stuck) {
                co_await until([&] { return answer.outcome().has_value(); });
                came_back.push_back(co_await testing::read_job(std::move(answer)));
            }
        },
        net::detached);
    context.run_for(std::chrono::minutes(5));

    ASSERT_TRUE(newcomer) << "the newcomer was kept waiting by stuck readers";
    ASSERT_TRUE(newcomer->outcome) << newcomer->outcome.error().error.chain();
    EXPECT_EQ(newcomer->pieces, kGreetingPieces);
    ASSERT_EQ(came_back.size(), 3u);
    TokenHistory delivered{sm::kLoop.id};
    delivered.insert(delivered.end(), kTokenQueueCapacity, sm::kSpaceLoop.id);
    for (int k = 0; k < 3; ++k) {
        const testing::JobRun& run = came_back[static_cast<std::size_t>(k)];
        ASSERT_TRUE(run.outcome) << run.outcome.error().error.chain();
        EXPECT_EQ(run.pieces, std::vector<std::string>(kTokenQueueCapacity, " loop"));
        EXPECT_EQ(engine->sessions.histories.at("st" + std::to_string(k)), delivered);
    }
    EXPECT_EQ(
        log.starting_with("Client took no piece for 100 ms; generation ended as if it had left.")
            .size(),
        3u);
    EXPECT_TRUE(log.starting_with("Client disconnected during generation.").empty());
}

// Readers at three paces side by side, on a rule of a piece per 100 ms and a
// bound of 3 s: one takes nothing; one takes a piece now and then, too
// seldom (each piece it takes makes room, so its generation is never parked
// for long, and a rule that asked only how long the last wait lasted would
// never find it); a slow one takes a piece every 40 ms, more than the pace.
// The first two give up their slots, one of which answers a newcomer, and
// come back to the pieces sent; the slow one keeps its slot and reads on.
// (The slow reader starts once its queue is full, so that its generation
// waits for it from then on; the time is the rule's, nothing here is timed.)
TEST(Scheduler, ReadersBehindThePaceGiveUpTheirSlotsWhileASlowReaderKeepsItsOwn) {
    using std::chrono::milliseconds;
    struct Reader {
        const char* session;
        std::optional<milliseconds> every;  // a piece taken every so often, or none
        bool stuck;
    };
    const std::vector<Reader> readers{
        {"slow", milliseconds(40), false},
        {"takes-nothing", std::nullopt, true},
        {"trickles", milliseconds(1000), true},
    };
    const StuckReaderRule rule{milliseconds(3000), milliseconds(100)};
    auto engine = make_test_engine(random_model_path(),
                                   WarmLimits{3, std::numeric_limits<std::uint64_t>::max()}, rule);
    // The first session takes slot 0; its 100th piece, decoded at position
    // 100, fills its queue.
    auto record = std::make_shared<DecodeRecord>();
    std::atomic<bool> slow_full = false;
    record->before_decode = [&](const llama_batch& batch) {
        if (batch_has(batch, 0, 100)) slow_full = true;
    };
    engine->calls = recording_calls(record);
    LogRecorder log;
    const auto stuck_lines = [&] {
        return log
            .starting_with("Client took no piece for 3 s; generation ended as if it had left.")
            .size();
    };

    std::vector<std::size_t> read(readers.size(), 0);
    std::vector<std::optional<testing::JobRun>> rest(readers.size());
    std::optional<testing::JobRun> newcomer;
    bool slow_ran_on = false;
    testing::on_two_processors([&] {
        net::io_context context;
        std::vector<JobAnswer> answers;
        for (const Reader& reader : readers) {
            answers.push_back(start_job(context.get_executor(), engine, "loop", reader.session));
        }
        bool done = false;
        for (std::size_t k = 0; k < readers.size(); ++k) {
            if (!readers[k].every) continue;
            net::co_spawn(
                context,
                [&, k]() -> net::awaitable<void> {
                    if (k == 0) co_await until([&] { return slow_full.load(); });
                    net::steady_timer timer(co_await net::this_coro::executor);
                    while (!done && !answers[k].outcome()) {
                        timer.expires_after(*readers[k].every);
                        co_await timer.async_wait(net::use_awaitable);
                        if (done || !co_await answers[k].next_piece()) break;
                        ++read[k];
                    }
                },
                net::detached);
        }
        net::co_spawn(
            context,
            [&]() -> net::awaitable<void> {
                newcomer = co_await testing::read_job(
                    start_job(co_await net::this_coro::executor, engine, "hi", "new"));
                co_await until([&] { return stuck_lines() >= 2; });
                // The slow reader reads on for twice the bound.
                const std::size_t slow_read = read[0];
                co_await until([&] { return read[0] >= slow_read + 150 || answers[0].outcome(); });
                slow_ran_on = !answers[0].outcome().has_value();
                done = true;
                for (std::size_t k = 1; k < readers.size(); ++k) {
                    co_await until([&] { return answers[k].outcome().has_value(); });
                    rest[k] = co_await testing::read_job(std::move(answers[k]));
                }
                answers[0].close();
            },
            net::detached);
        context.run_for(std::chrono::minutes(5));
    });

    ASSERT_TRUE(newcomer) << "the newcomer was kept waiting by readers behind the pace";
    ASSERT_TRUE(newcomer->outcome) << newcomer->outcome.error().error.chain();
    EXPECT_EQ(newcomer->pieces, kGreetingPieces);
    EXPECT_TRUE(slow_ran_on) << "the slow reader lost its slot";
    EXPECT_EQ(stuck_lines(), 2u);
    for (std::size_t k = 1; k < readers.size(); ++k) {
        SCOPED_TRACE(readers[k].session);
        ASSERT_TRUE(rest[k]);
        ASSERT_TRUE(rest[k]->outcome) << rest[k]->outcome.error().error.chain();
        // Its queue was full when it was found stuck: it gets what is left
        // of those pieces (a trickling reader may still have taken one).
        EXPECT_GE(rest[k]->pieces.size() + 1, kTokenQueueCapacity);
        EXPECT_EQ(rest[k]->pieces, std::vector<std::string>(rest[k]->pieces.size(), " loop"));
        TokenHistory delivered{sm::kLoop.id};
        delivered.insert(delivered.end(), read[k] + rest[k]->pieces.size(), sm::kSpaceLoop.id);
        EXPECT_EQ(engine->sessions.histories.at(readers[k].session), delivered);
    }
    EXPECT_GE(read[2], 1u) << "the trickling reader took nothing";
}

// A job whose reader leaves while it waits for a slot ends at once, while
// the slot's holder still runs: nothing of it is decoded, and the
// conversation kept in the slot afterwards is not given up for it.
TEST(Scheduler, AJobWhoseReaderLeftWhileWaitingIsDroppedAtOnce) {
    auto engine = make_test_engine(random_model_path(),
                                   WarmLimits{1, std::numeric_limits<std::uint64_t>::max()},
                                   std::chrono::hours(1));
    engine->sessions.histories["leaver"] = filler(5);
    // The holder's 100th piece, decoded at position 100, fills its queue.
    auto record = std::make_shared<DecodeRecord>();
    std::atomic<bool> full = false;
    record->before_decode = [&](const llama_batch& batch) {
        if (batch_has(batch, 0, 100)) full = true;
    };
    engine->calls = recording_calls(record);
    LogRecorder log;
    net::io_context context;
    std::optional<JobAnswer> holder;
    holder.emplace(start_job(context.get_executor(), engine, "loop", "holder"));
    bool holder_ran_when_leaver_ended = false;
    std::optional<JobOutcome> leaver_outcome;
    std::optional<JobOutcome> holder_outcome;
    net::co_spawn(
        context,
        [&]() -> net::awaitable<void> {
            co_await until([&] { return full.load(); });
            JobAnswer leaver = start_job(co_await net::this_coro::executor, engine, "hi", "leaver");
            co_await until([&] { return engine->scheduler.waiting() == 1; });
            leaver.close();
            co_await until([&] { return leaver.outcome().has_value(); });
            leaver_outcome = leaver.outcome();
            holder_ran_when_leaver_ended = !holder->outcome().has_value();
            holder->close();
            co_await until([&] { return holder->outcome().has_value(); });
            holder_outcome = holder->outcome();
        },
        net::detached);
    context.run_for(std::chrono::minutes(5));
    engine->calls = LlamaCalls{};

    ASSERT_TRUE(leaver_outcome) << "the job whose reader left did not end";
    ASSERT_TRUE(*leaver_outcome) << leaver_outcome->error().error.chain();
    EXPECT_TRUE(holder_ran_when_leaver_ended) << "the leaver waited for the slot to free up";
    TokenHistory stored = filler(5);
    stored.push_back(sm::kHi.id);
    EXPECT_EQ(engine->sessions.histories.at("leaver"), stored);
    EXPECT_EQ(log.starting_with("Decoding history (").size(), 1u) << "the leaver was decoded";
    EXPECT_EQ(log.starting_with("Client disconnected during generation.").size(), 2u);
    {
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->sequences.size(), 1u);
    }
    ASSERT_TRUE(holder_outcome && *holder_outcome);
    EXPECT_TRUE(engine->warm.holds("holder")) << "the holder's conversation was given up";
}

// A newcomer takes the slot beside the one in use; when that slot holds a
// kept conversation and an empty slot lies further off, the conversation
// moves there instead of being given up: its session's next turn keeps its
// prefix, and answers as a fresh decode does, bit for bit.
TEST(Scheduler, AKeptConversationMovesToAnEmptySlotRatherThanBeingGivenUp) {
    auto engine = make_test_engine(random_model_path(),
                                   WarmLimits{3, std::numeric_limits<std::uint64_t>::max()},
                                   std::chrono::hours(1));
    auto fresh = make_engine_keeping(kNone);
    // A holder in slot 0 whose reader never reads: it stays in use.
    auto holder_record = std::make_shared<DecodeRecord>();
    std::atomic<bool> holder_generating = false;
    holder_record->before_decode = [&](const llama_batch& batch) {
        if (batch_has(batch, 0, 1)) holder_generating = true;
    };
    engine->calls = recording_calls(holder_record);
    // Each step a decode of its own: a step shared with the holder would be
    // decoded with the holder's calls, and the moved turn's rows would not be
    // recorded for the comparison.
    engine->calls.check_steps = [](llama_context*) { return StepCheck::differ; };
    net::io_context holder_io;
    JobAnswer holder = start_job(holder_io.get_executor(), engine, "loop", "holder");
    std::thread holder_thread([&] { holder_io.run(); });
    ASSERT_TRUE(hold_until([&] { return holder_generating.load(); }));

    for (const auto& state : {engine, fresh}) {
        state->sessions.histories["k"] = filler(600);
        state->sessions.histories["n"] = filler(600, 110000);
    }
    ASSERT_TRUE(run_turn(engine, "k", "hi").outcome);  // kept in slot 1
    ASSERT_TRUE(run_turn(fresh, "k", "hi").outcome);
    ASSERT_TRUE(run_turn(engine, "n", "hi").outcome);  // takes slot 1, beside the holder
    EXPECT_TRUE(engine->warm.holds("k")) << "k's conversation was given up for a newcomer";
    EXPECT_TRUE(engine->warm.holds("n"));

    const Turn moved = run_turn(engine, "k", "hi");
    expect_same_turn(moved, run_turn(fresh, "k", "hi"));
    EXPECT_EQ(moved.history_tokens_decoded(), moved.history_length() - 512)
        << "the moved conversation's prefix was not kept";

    holder.close();
    holder_thread.join();
}

// A prompt is tokenised before its generation is handed to the scheduler,
// off the threads that decode and serve: while a huge prompt's tokenising is
// held, another session is answered from start to end; then the huge one is
// answered from its cut history.
TEST(Scheduler, AHugePromptDelaysOnlyItsOwnAnswer) {
    auto engine = make_engine_keeping(kUnlimited);
    std::string huge;
    for (int i = 0; i < 100000; ++i) huge += " the";
    huge += " hi";
    std::atomic<bool> tokenising = false;
    std::atomic<bool> released = false;
    std::atomic<bool> held = false;
    engine->calls.tokenize = [&](const llama_vocab* vocab, std::string_view prompt) {
        tokenising = true;
        held = hold_until([&] { return released.load(); });
        return tokenize_prompt(vocab, prompt);
    };
    net::io_context context;
    JobAnswer huge_answer = start_job(context.get_executor(), engine, huge, "huge");
    engine->calls = LlamaCalls{};
    std::optional<testing::JobRun> other;
    std::optional<testing::JobRun> huge_run;
    net::co_spawn(
        context,
        [&]() -> net::awaitable<void> {
            co_await until([&] { return tokenising.load(); });
            other = co_await testing::read_job(
                start_job(co_await net::this_coro::executor, engine, "hi", "other"));
            released = true;
            huge_run = co_await testing::read_job(std::move(huge_answer));
        },
        net::detached);
    context.run_for(std::chrono::minutes(5));

    ASSERT_TRUE(other);
    ASSERT_TRUE(other->outcome) << other->outcome.error().error.chain();
    EXPECT_EQ(other->pieces, kGreetingPieces);
    EXPECT_TRUE(held) << "the other session waited for the huge prompt's tokenising";
    ASSERT_TRUE(huge_run);
    ASSERT_TRUE(huge_run->outcome) << huge_run->outcome.error().error.chain();
    EXPECT_EQ(huge_run->pieces, kGreetingPieces);
    EXPECT_EQ(engine->sessions.histories.at("huge").size(), kKeptHistory + 4);
}

// With one slot, jobs beyond it wait and are served in the order they
// arrived, each admitted only once the one before it has ended.
TEST(Scheduler, WaitingJobsAreServedInArrivalOrder) {
    auto engine = make_engine_keeping(WarmLimits{1, std::numeric_limits<std::uint64_t>::max()});
    const std::vector<std::size_t> stored{0, 10, 20};
    for (std::size_t k = 0; k < stored.size(); ++k) {
        engine->sessions.histories["s" + std::to_string(k)] =
            filler(stored[k], static_cast<llama_token>(100000 + 1000 * k));
    }
    auto record = std::make_shared<DecodeRecord>();
    std::atomic<bool> first_decode = false;
    std::atomic<bool> held = false;
    record->before_decode = [&](const llama_batch&) {
        if (first_decode.exchange(true)) return;
        held = hold_until([&] { return engine->scheduler.waiting() == 2; });
    };
    LogRecorder log;
    net::io_context context;
    engine->calls = recording_calls(record);
    std::vector<std::string> ended;
    std::vector<std::optional<testing::JobRun>> runs(stored.size());
    auto serve = [&](std::size_t k) -> net::awaitable<void> {
        runs[k] = co_await testing::read_job(
            start_job(co_await net::this_coro::executor, engine, "hi", "s" + std::to_string(k)));
        ended.push_back("s" + std::to_string(k));
    };
    net::co_spawn(
        context,
        [&]() -> net::awaitable<void> {
            const auto executor = co_await net::this_coro::executor;
            net::co_spawn(executor, serve(0), net::detached);
            co_await until([&] { return first_decode.load(); });
            net::co_spawn(executor, serve(1), net::detached);
            co_await until([&] { return engine->scheduler.waiting() == 1; });
            net::co_spawn(executor, serve(2), net::detached);
        },
        net::detached);
    context.run_for(std::chrono::minutes(5));
    engine->calls = LlamaCalls{};

    ASSERT_TRUE(held) << "the later jobs never waited together";
    EXPECT_EQ(ended, (std::vector<std::string>{"s0", "s1", "s2"}));
    for (const auto& run : runs) {
        ASSERT_TRUE(run && run->outcome);
        EXPECT_EQ(run->pieces, kGreetingPieces);
    }
    // One job in the slot at a time: each is admitted after the one before
    // has ended.
    std::vector<std::string> order;
    for (const auto& line : log.messages()) {
        if (line.starts_with("Decoding history (") || line == "End of generation token reached.")
            order.push_back(line);
    }
    EXPECT_EQ(order, (std::vector<std::string>{
                         "Decoding history (1 tokens)...", "End of generation token reached.",
                         "Decoding history (11 tokens)...", "End of generation token reached.",
                         "Decoding history (21 tokens)...", "End of generation token reached."}));
}

// What one llama_decode call was given: the sequences of its tokens and how
// many tokens in all.
struct DecodeCall {
    std::set<llama_seq_id> sequences;
    std::int32_t tokens;
    bool operator==(const DecodeCall&) const = default;
};

void PrintTo(const DecodeCall& call, std::ostream* out) {
    *out << "{";
    for (llama_seq_id sequence : call.sequences) *out << " " << sequence;
    *out << " : " << call.tokens << " }";
}

// Newcomers admitted in one turn share that turn's history calls, one call
// each in the order they arrived, while the calls hold at most 512 tokens in
// all; the newcomer that would go beyond waits for the next turn, after the
// running generations have taken a step.
TEST(Scheduler, NewcomersArrivingTogetherShareATurnOfHistoryCalls) {
    auto engine = make_engine_keeping(WarmLimits{4, std::numeric_limits<std::uint64_t>::max()});
    // Histories of 100, 150 and 300 tokens, + "hi": calls of 101 and 151
    // fit into one turn, 301 more would not.
    const std::vector<std::size_t> stored{100, 150, 300};
    for (std::size_t k = 0; k < stored.size(); ++k) {
        engine->sessions.histories["new " + std::to_string(k)] =
            filler(stored[k], static_cast<llama_token>(100000 + 1000 * k));
    }
    std::vector<DecodeCall> calls;  // the scheduler's thread only, until the context has run
    std::atomic<bool> first_decode = false;
    std::atomic<bool> held = false;
    auto record = std::make_shared<DecodeRecord>();
    record->before_decode = [&](const llama_batch& batch) {
        DecodeCall call{{}, batch.n_tokens};
        for (std::int32_t i = 0; i < batch.n_tokens; ++i) call.sequences.insert(batch.seq_id[i][0]);
        calls.push_back(call);
        // The running session's first call waits until the newcomers all wait.
        if (first_decode.exchange(true)) return;
        held = hold_until([&] { return engine->scheduler.waiting() == stored.size(); });
    };
    net::io_context context;
    engine->calls = recording_calls(record);
    std::vector<std::optional<testing::JobRun>> runs(stored.size() + 1);
    auto serve = [&](std::size_t k, std::string session) -> net::awaitable<void> {
        runs[k] = co_await testing::read_job(
            start_job(co_await net::this_coro::executor, engine, "hi", session));
    };
    net::co_spawn(
        context,
        [&]() -> net::awaitable<void> {
            const auto executor = co_await net::this_coro::executor;
            net::co_spawn(executor, serve(0, "running"), net::detached);
            co_await until([&] { return first_decode.load(); });
            for (std::size_t k = 0; k < stored.size(); ++k) {
                net::co_spawn(executor, serve(k + 1, "new " + std::to_string(k)), net::detached);
                co_await until([&] { return engine->scheduler.waiting() == k + 1; });
            }
        },
        net::detached);
    context.run_for(std::chrono::minutes(5));
    engine->calls = LlamaCalls{};

    ASSERT_TRUE(held) << "the newcomers never waited together";
    for (const auto& run : runs) {
        ASSERT_TRUE(run && run->outcome);
        EXPECT_EQ(run->pieces, kGreetingPieces);
    }
    // The running session in slot 0 decodes "hi" and takes its first step;
    // then the newcomers, in slots 1, 2 and 3, come in one turn.
    SCOPED_TRACE(::testing::PrintToString(calls));
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[0], (DecodeCall{{0}, 1}));
    EXPECT_EQ(calls[1], (DecodeCall{{0}, 1}));
    EXPECT_EQ(calls[2], (DecodeCall{{1}, 101}));
    EXPECT_EQ(calls[3], (DecodeCall{{2}, 151}));
    // Steps of the running generations (one decode, or one each where steps
    // do not share a decode), then the third newcomer's call.
    const auto third = std::find(calls.begin(), calls.end(), DecodeCall{{3}, 301});
    ASSERT_NE(third, calls.end());
    ASSERT_GT(third - calls.begin(), 4);
    for (auto call = calls.begin() + 4; call != third; ++call) {
        EXPECT_EQ(call->tokens, static_cast<std::int32_t>(call->sequences.size()))
            << "only steps come between the turns";
        EXPECT_FALSE(call->sequences.contains(3));
    }
}

// An answer closed while its history is decoded stops the job in the call
// under way: the call is cut short, nothing is sampled, the job stores its
// history with the prompt and succeeds, and its slot keeps the calls that
// completed, which the session's next turn reuses with a fresh decode's answer.
TEST(Scheduler, ClosedAnswerCutsAHistoryCallShort) {
    auto state = make_engine_keeping(kUnlimited);
    auto fresh = make_engine_keeping(kNone);
    const TokenHistory stored = filler(3000);
    for (const auto& engine : {state, fresh}) engine->sessions.histories["s"] = stored;

    // The fresh engine loads its model first, so that its turns log what the
    // other engine's turns log.
    ASSERT_TRUE(run_turn(fresh, "load the model", "hi").outcome);

    net::io_context context;  // outlives the answer, whose queue rings on it
    auto record = std::make_shared<DecodeRecord>();
    std::optional<JobAnswer> answer;
    record->before_decode = [&](const llama_batch& batch) {
        if (batch_has(batch, 0, 1024)) answer->close();
    };
    LogRecorder log;
    state->calls = recording_calls(record);
    answer.emplace(start_job(context.get_executor(), state, "hi", "s"));
    std::optional<JobOutcome> outcome;
    net::co_spawn(
        context,
        [&]() -> net::awaitable<void> {
            co_await until([&] { return answer->outcome().has_value(); });
            outcome = answer->outcome();
        },
        net::detached);
    context.run_for(std::chrono::minutes(5));
    state->calls = LlamaCalls{};

    ASSERT_TRUE(outcome) << "the job did not end";
    ASSERT_TRUE(*outcome) << outcome->error().error.chain();
    // The third call (1024 …) was cut short: llama.cpp's code for an abort.
    EXPECT_EQ(record->codes, (std::vector<std::int32_t>{0, 0, 2}));
    TokenHistory with_prompt = stored;
    with_prompt.push_back(sm::kHi.id);
    EXPECT_EQ(state->sessions.histories.at("s"), with_prompt);
    const std::vector<std::string> messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Starting token generation..."), 0);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "Client disconnected during generation.");
    EXPECT_EQ(messages.back(), "Inference complete.");
    EXPECT_TRUE(state->warm.holds("s"));

    // The fresh engine's session gets the same history the stopped job stored.
    fresh->sessions.histories["s"] = with_prompt;
    const Turn next = run_turn(state, "s", "hi");
    expect_same_turn(next, run_turn(fresh, "s", "hi"));
    EXPECT_EQ(next.history_tokens_decoded(), next.history_length() - 1024);
}

// Newcomers' short history calls share one decode, which is cut short only
// once all their clients have left: one that leaves costs the others nothing
// and stops at the next turn; when all have left, the call is aborted and
// nothing is sampled. Either way each job stores its history with the prompt
// (and the answer, for a client that stayed).
TEST(Scheduler, ASharedHistoryCallIsCutShortOnlyOnceAllItsClientsHaveLeft) {
    struct Case {
        const char* name;
        std::vector<bool> leaves;  // per newcomer, at the shared call
        bool aborted;
    };
    const std::vector<Case> cases = {
        {"one of two leaves", {true, false}, false},
        {"both leave", {true, true}, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const std::size_t count = each.leaves.size();
        auto engine =
            make_engine_keeping(WarmLimits{count + 1, std::numeric_limits<std::uint64_t>::max()});
        std::vector<TokenHistory> stored;
        for (std::size_t k = 0; k < count; ++k) {
            stored.push_back(filler(20, static_cast<llama_token>(100000 + 1000 * k)));
            engine->sessions.histories["new " + std::to_string(k)] = stored.back();
        }
        net::io_context context;  // outlives the answers, whose queues ring on it
        std::vector<std::optional<JobAnswer>> answers(count);
        std::atomic<bool> first_decode = false;
        std::atomic<bool> held = false;
        std::atomic<bool> shared = false;
        auto record = std::make_shared<DecodeRecord>();
        record->before_decode = [&](const llama_batch& batch) {
            // The running session's first call waits until the newcomers all wait.
            if (!first_decode.exchange(true)) {
                held = hold_until([&] { return engine->scheduler.waiting() == count; });
                return;
            }
            if (history_calls_in(batch) != count || shared.exchange(true)) return;
            for (std::size_t k = 0; k < count; ++k) {
                if (each.leaves[k]) answers[k]->close();
            }
        };
        engine->calls = recording_calls(record);
        std::optional<testing::JobRun> running;
        std::vector<std::vector<std::string>> pieces(count);
        std::vector<std::optional<JobOutcome>> outcomes(count);
        net::co_spawn(
            context,
            [&]() -> net::awaitable<void> {
                const auto executor = co_await net::this_coro::executor;
                net::co_spawn(
                    executor,
                    [&]() -> net::awaitable<void> {
                        running = co_await testing::read_job(
                            start_job(executor, engine, "hi", "running"));
                    },
                    net::detached);
                co_await until([&] { return first_decode.load(); });
                for (std::size_t k = 0; k < count; ++k) {
                    answers[k].emplace(
                        start_job(executor, engine, "hi", "new " + std::to_string(k)));
                    co_await until([&] { return engine->scheduler.waiting() == k + 1; });
                }
                for (std::size_t k = 0; k < count; ++k) {
                    if (!each.leaves[k]) {
                        while (std::optional<std::string> piece = co_await answers[k]->next_piece())
                            pieces[k].push_back(*piece);
                    }
                    co_await until([&] { return answers[k]->outcome().has_value(); });
                    outcomes[k] = answers[k]->outcome();
                }
            },
            net::detached);
        context.run_for(std::chrono::minutes(5));
        engine->calls = LlamaCalls{};

        ASSERT_TRUE(held) << "the newcomers never waited together";
        ASSERT_TRUE(shared) << "the newcomers' calls never shared a decode";
        ASSERT_TRUE(running && running->outcome);
        EXPECT_EQ(running->pieces, kGreetingPieces);
        const bool cut = std::find(record->codes.begin(), record->codes.end(), 2) !=
                         record->codes.end();  // llama.cpp's code for an abort
        EXPECT_EQ(cut, each.aborted);
        for (std::size_t k = 0; k < count; ++k) {
            SCOPED_TRACE("newcomer " + std::to_string(k));
            ASSERT_TRUE(outcomes[k] && *outcomes[k]) << "the job did not end well";
            if (!each.leaves[k]) EXPECT_EQ(pieces[k], kGreetingPieces);
            TokenHistory with_prompt = stored[k];
            with_prompt.push_back(sm::kHi.id);
            const TokenHistory& kept = engine->sessions.histories.at("new " + std::to_string(k));
            if (each.leaves[k]) {
                EXPECT_EQ(kept, with_prompt);
            } else {
                // With its answer after the prompt.
                ASSERT_GT(kept.size(), with_prompt.size());
                EXPECT_TRUE(std::equal(with_prompt.begin(), with_prompt.end(), kept.begin()));
            }
        }
    }
}

// Once nothing is left to decode, the scheduler lets the compute threads
// sleep, every thread a decode woke: once after the last decode of each
// stretch of work, never between the decodes of an answer that keeps going,
// and not again until another decode has woken them. The counts follow the
// machine's load, and a history call takes more threads than a step, so each
// rest is checked against the most threads a decode since the last one used.
TEST(Scheduler, ComputeThreadsRestOnceTheDecodesAreDone) {
    struct Events {
        std::mutex mutex;
        std::string seen;  // 'd' for a decode, 'r' for a rest, in order
        std::vector<int> rest_threads;
        int decode_threads = 0;                   // the most a decode since the last rest used
        std::vector<int> decode_threads_at_rest;  // that count at each rest
    };
    auto events = std::make_shared<Events>();
    auto record = std::make_shared<DecodeRecord>();
    record->before_decode = [events](const llama_batch&) {
        std::lock_guard lock(events->mutex);
        events->seen += 'd';
    };
    LlamaCalls calls = recording_calls(record);
    calls.decode = [decode = calls.decode, events](llama_context* context, llama_batch batch) {
        {
            std::lock_guard lock(events->mutex);
            const int used =
                batch.n_tokens > 1 ? llama_n_threads_batch(context) : llama_n_threads(context);
            events->decode_threads = std::max(events->decode_threads, used);
        }
        return decode(context, batch);
    };
    calls.rest_threads = [events](int threads) {
        std::lock_guard lock(events->mutex);
        events->seen += 'r';
        events->rest_threads.push_back(threads);
        events->decode_threads_at_rest.push_back(std::exchange(events->decode_threads, 0));
    };
    const auto seen = [&] {
        std::lock_guard lock(events->mutex);
        return events->seen;
    };

    struct Case {
        const char* name;
        std::string prompt;
        std::optional<std::size_t> leaves_after;  // pieces read before the reader leaves
        bool runs_through;                        // never waits for its reader
    };
    const std::vector<Case> cases = {
        {"an answer read to its end", "hi", std::nullopt, true},
        {"a reader that leaves mid-answer", "loop", 5, false},
        {"a second answer after the threads slept", "hi", std::nullopt, true},
    };
    auto engine = make_engine_keeping(kUnlimited);
    engine->calls = calls;
    LogRecorder log;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        const std::size_t before = seen().size();
        net::io_context context;
        std::optional<JobOutcome> outcome;
        net::co_spawn(
            context,
            [&]() -> net::awaitable<void> {
                JobAnswer answer = start_job(co_await net::this_coro::executor, engine, c.prompt,
                                             "session " + std::to_string(k));
                for (std::size_t read = 0; !c.leaves_after || read < *c.leaves_after; ++read) {
                    if (!co_await answer.next_piece()) break;
                }
                answer.close();
                co_await until([&] { return answer.outcome().has_value(); });
                outcome = answer.outcome();
            },
            net::detached);
        context.run_for(std::chrono::minutes(5));
        ASSERT_TRUE(outcome && *outcome) << "the job did not end well";
        // The rest comes on the scheduler's thread after the job is handed back.
        ASSERT_TRUE(hold_until([&] {
            const std::string now = seen();
            return now.size() > before && now.back() == 'r';
        })) << "no rest after the decodes: "
            << seen().substr(before);

        const std::string stretch = seen().substr(before);
        EXPECT_EQ(stretch.front(), 'd') << stretch;
        EXPECT_EQ(stretch.find("rr"), std::string::npos) << "rested twice without a decode";
        if (c.runs_through) {
            EXPECT_EQ(std::count(stretch.begin(), stretch.end(), 'r'), 1) << stretch;
        }
    }
    engine->calls = LlamaCalls{};

    std::lock_guard lock(events->mutex);
    ASSERT_EQ(events->rest_threads.size(), events->decode_threads_at_rest.size());
    for (std::size_t k = 0; k < events->rest_threads.size(); ++k) {
        EXPECT_GE(events->rest_threads[k], events->decode_threads_at_rest[k]) << "rest " << k;
        EXPECT_GE(events->decode_threads_at_rest[k], 1) << "rest " << k;
    }
}

// A history call takes the processor left spare while the machine is quiet
// and nobody reads an answer; while a client reads one (and the threads that
// send its pieces run), the spare processor stays theirs and the call takes
// the steps' count.
TEST(Scheduler, HistoryCallsLeaveTheSpareProcessorToAnAnswerBeingRead) {
    const std::optional<int> processors = available_processors();
    if (!processors || *processors < 2) GTEST_SKIP() << "no processor to spare";
    const int threads = generation_threads(processors);
    struct Case {
        const char* name;
        bool beside_an_answer;
        int call_threads;
    };
    const Case cases[] = {
        {"alone", false, std::min(threads + 1, *processors)},
        {"beside an answer being read", true, threads},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = make_engine_keeping(kUnlimited);
        engine->sessions.histories["newcomer"] = filler(1500);
        // The threads of each history call of the newcomer's 1,501 tokens.
        auto calls_seen = std::make_shared<std::pair<std::mutex, std::vector<int>>>();
        LlamaCalls calls = recording_calls(std::make_shared<DecodeRecord>());
        // No reading of the load: the counts stay the quiet machine's,
        // whatever else runs beside the test.
        calls.read_load = [] { return std::optional<ProcessorTimes>{}; };
        calls.decode = [decode = calls.decode, calls_seen,
                        newcomer = static_cast<llama_seq_id>(c.beside_an_answer ? 1 : 0)](
                           llama_context* context, llama_batch batch) {
            if (history_calls_in(batch) > 0 && batch.seq_id[0][0] == newcomer) {
                std::lock_guard lock(calls_seen->first);
                calls_seen->second.push_back(llama_n_threads_batch(context));
            }
            return decode(context, batch);
        };
        engine->calls = calls;

        net::io_context context;
        std::optional<testing::JobRun> newcomer;
        bool reader_done = false;
        net::co_spawn(
            context,
            [&]() -> net::awaitable<void> {
                const auto executor = co_await net::this_coro::executor;
                if (!c.beside_an_answer) {
                    newcomer =
                        co_await testing::read_job(start_job(executor, engine, "hi", "newcomer"));
                    co_return;
                }
                JobAnswer reading = start_job(executor, engine, "loop", "reading");
                for (int k = 0; k < 3; ++k) co_await reading.next_piece();
                net::co_spawn(
                    executor,
                    [&]() -> net::awaitable<void> {
                        newcomer = co_await testing::read_job(
                            start_job(co_await net::this_coro::executor, engine, "hi", "newcomer"));
                    },
                    net::detached);
                // Read on while the newcomer is answered.
                while (!newcomer && co_await reading.next_piece()) {
                }
                reading.close();
                co_await until([&] { return reading.outcome().has_value(); });
                reader_done = true;
            },
            net::detached);
        context.run_for(std::chrono::minutes(5));
        engine->calls = LlamaCalls{};

        ASSERT_TRUE(newcomer) << "the newcomer's job did not end";
        ASSERT_TRUE(newcomer->outcome) << newcomer->outcome.error().error.chain();
        EXPECT_EQ(newcomer->pieces, kGreetingPieces);
        if (c.beside_an_answer) EXPECT_TRUE(reader_done);
        std::lock_guard lock(calls_seen->first);
        EXPECT_EQ(calls_seen->second, std::vector<int>(3, c.call_threads));
    }
}

}  // namespace
}  // namespace kestrovan
