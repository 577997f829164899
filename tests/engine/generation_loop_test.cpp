#include "engine/generation_loop.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <llama-cpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/history_layout.h"
#include "engine/machine.h"
#include "support/scripted_model.h"
#include "support/test_engine.h"

namespace kestrovan {
namespace {

namespace net = boost::asio;
namespace script = scripted_model;

std::string info(std::string_view message) {
    return "[INFO] " + std::string(message) + "\n";
}

// The log lines every generation that gets a context starts with.
std::string opening_lines(std::size_t history_length) {
    return info("Initializing context with " +
                std::to_string(generation_threads(available_processors())) + " threads...") +
           info("Decoding history (" + std::to_string(history_length) + " tokens)...");
}

const std::string kStarting = info("Starting token generation...");
const std::string kEndOfGeneration = info("End of generation token reached.");
const std::string kChatMlStop = info("ChatML stop sequence reached.");
const std::string kDisconnected = info("Client disconnected during generation.");
const std::string kDecodeFailed = info("Decode failed during generation.");

// Tokens no script uses, distinct from one another, so that a history made of
// them shows exactly which part survived a cut.
TokenHistory filler(std::size_t count) {
    TokenHistory tokens(count);
    for (std::size_t i = 0; i < count; ++i) tokens[i] = static_cast<llama_token>(100000 + i);
    return tokens;
}

TokenHistory concat(std::initializer_list<TokenHistory> parts) {
    TokenHistory all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const TokenHistory kGreetingTokens{script::kHello.id, script::kComma.id, script::kWorld.id,
                                   script::kBang.id};
const std::vector<std::string> kGreetingPieces{" Hello", ",", " world", "!"};

struct Outcome {
    Result<TokenHistory> history;
    std::vector<std::string> delivered;  // what the queue's reader got
    std::string out;                        // standard output: log lines and echoed pieces
};

std::vector<std::string> drain(net::io_context& io, TokenReceiver& receiver) {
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

    // Runs one generation on this thread with a queue roomy enough never to
    // fill, then reads everything the queue delivered. With `reader_gone` the
    // receiving end is closed before the generation starts.
    static Outcome generate(const std::string& prompt, TokenHistory history, const LlamaCalls& calls = {},
                            bool reader_gone = false) {
        net::io_context io;
        auto [sender, receiver] = make_token_queue(io.get_executor(), 10000);
        if (reader_gone) receiver.close();
        ::testing::internal::CaptureStdout();
        Result<KeptGeneration> generated = perform_inference(
            model_, prompt, std::move(history), std::move(sender), std::nullopt, calls);
        Result<TokenHistory> result =
            generated ? Result<TokenHistory>(std::move(generated).value().history)
                      : Result<TokenHistory>(std::move(generated).error());
        std::string out = ::testing::internal::GetCapturedStdout();
        std::vector<std::string> delivered = drain(io, receiver);
        return Outcome{std::move(result), std::move(delivered), std::move(out)};
    }

    static std::vector<std::string> responses(const std::vector<std::string>& pieces) {
        return pieces;
    }

    static inline std::shared_ptr<LlamaBackend> backend_;
    static inline SharedModel model_;
};

// One run per script: the exact standard output (log lines in order, pieces
// echoed between them), the values the reader got, and the returned history
// (the stored one, the prompt's tokens, then every appended generated token).
TEST_F(GenerationLoopTest, FollowsEachScriptWithItsStopRule) {
    struct Case {
        const char* name;
        std::string prompt;
        TokenHistory history;
        TokenHistory prompt_tokens;
        TokenHistory generated;
        std::vector<std::string> pieces;
        std::string stop_line;
    };
    const std::vector<Case> cases = {
        // End-of-text after a greeting: the end-of-generation token is neither
        // appended nor turned into text.
        {"greeting",
         "hi",
         {},
         {script::kHi.id},
         kGreetingTokens,
         kGreetingPieces,
         kEndOfGeneration},
        {"greeting after a longer prompt",
         "Say hi",
         {},
         {45764, script::kSpaceHi.id},
         kGreetingTokens,
         kGreetingPieces,
         kEndOfGeneration},
        // Four byte tokens make one character: three empty pieces push
        // nothing, the fourth carries the whole character; all four are kept.
        {"character split over tokens",
         "emoji",
         {},
         {script::kEmoji.id},
         {script::kByteF0.id, script::kByte9F.id, script::kByte98.id, script::kByte80.id},
         {"\xF0\x9F\x98\x80"},
         kEndOfGeneration},
        // The marker's piece is dropped and its token not appended.
        {"ChatML start marker",
         "chat",
         {},
         {script::kChat.id},
         {script::kSure.id},
         {" Sure"},
         kChatMlStop},
        // "<|im_end|>" is an end-of-generation token: that rule comes first.
        {"ChatML end marker", "bye", {}, {script::kBye.id}, {}, {}, kEndOfGeneration},
        {"invalid byte",
         "invalid",
         {},
         {script::kInvalid.id},
         {script::kSpaceBad.id, script::kByteFF.id},
         {" bad", "\xEF\xBF\xBD"},
         kEndOfGeneration},
        // FF as the very first generated byte could still begin a UTF-16
        // byte-order mark: it is held, and dropped when the generation ends.
        {"held first byte dropped at the end",
         "Say bad",
         {},
         {45764, script::kSpaceBad.id},
         {script::kByteFF.id},
         {},
         kEndOfGeneration},
        // A byte-order mark at the start of the generated bytes yields no text.
        {"byte-order mark",
         "Say bom",
         {},
         {45764, script::kSpaceBom.id},
         concat({{script::kByteEF.id, script::kByteBB.id, script::kByteBF.id}, kGreetingTokens}),
         kGreetingPieces,
         kEndOfGeneration},
        {"unscripted prompt", "Hello there.", {}, {9707, 1052, 13}, {}, {}, kEndOfGeneration},
        // Control-token markers in the prompt are parsed into their tokens.
        {"ChatML prompt",
         "<|im_start|>user\nhi",
         {},
         {script::kImStart.id, 872, 198, script::kHi.id},
         kGreetingTokens,
         kGreetingPieces,
         kEndOfGeneration},
        // More tokens than the first room offered (half the byte length): the
        // tokeniser is asked again with the room it asks for.
        {"prompt with more tokens than half its bytes",
         "12345678901234567890 hi",
         {},
         {16, 17, 18, 19, 20, 21, 22,
          23, 24, 15, 16, 17, 18, 19,
          20, 21, 22, 23, 24, 15, script::kSpaceHi.id},
         kGreetingTokens,
         kGreetingPieces,
         kEndOfGeneration},
        // A prompt llama.cpp cannot take adds nothing; the stored history goes on.
        {"NUL byte in the prompt",
         std::string("chat\0hi", 7),
         {script::kHi.id},
         {},
         kGreetingTokens,
         kGreetingPieces,
         kEndOfGeneration},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = generate(c.prompt, c.history);
        ASSERT_TRUE(outcome.history) << outcome.history.error().chain();
        std::string echo;
        for (const auto& piece : c.pieces) echo += piece;
        const std::size_t decoded = c.history.size() + c.prompt_tokens.size();
        EXPECT_EQ(outcome.out, opening_lines(decoded) + kStarting + echo + c.stop_line);
        EXPECT_EQ(outcome.delivered, responses(c.pieces));
        EXPECT_EQ(outcome.history.value(), concat({c.history, c.prompt_tokens, c.generated}));
    }
}

// Nothing to decode means no logits: the generation ends before sampling.
TEST_F(GenerationLoopTest, EmptyPromptAndHistoryEndAtOnce) {
    Outcome outcome = generate("", {});
    ASSERT_TRUE(outcome.history) << outcome.history.error().chain();
    EXPECT_TRUE(outcome.history.value().empty());
    EXPECT_TRUE(outcome.delivered.empty());
    EXPECT_EQ(outcome.out, opening_lines(0));
}

// The second request of a session decodes the first one's whole exchange
// (prompt and answer, no end-of-generation token) before its own prompt.
TEST_F(GenerationLoopTest, HistoryGrowsAcrossRequests) {
    Outcome first = generate("hi", {});
    ASSERT_TRUE(first.history) << first.history.error().chain();
    EXPECT_EQ(first.history.value(), concat({{script::kHi.id}, kGreetingTokens}));

    Outcome second = generate("chat", first.history.value());
    ASSERT_TRUE(second.history) << second.history.error().chain();
    EXPECT_EQ(second.out, opening_lines(6) + kStarting + " Sure" + kChatMlStop);
    EXPECT_EQ(second.history.value(),
              concat({{script::kHi.id}, kGreetingTokens, {script::kChat.id, script::kSure.id}}));
}

// A history above 6144 tokens after the prompt is appended keeps its most
// recent 4096; 6144 itself is kept whole.
TEST_F(GenerationLoopTest, CutsLongHistoriesToTheirLast4096Tokens) {
    struct Case {
        std::size_t stored;
        std::size_t decoded;
    };
    const Case cases[] = {{6099, 6100}, {6143, 6144}, {6144, 4096}, {8000, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE("stored " + std::to_string(c.stored));
        const TokenHistory stored = filler(c.stored);
        Outcome outcome = generate("hi", stored);
        ASSERT_TRUE(outcome.history) << outcome.history.error().chain();
        TokenHistory kept = concat({stored, {script::kHi.id}});
        kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(c.decoded));
        EXPECT_EQ(outcome.out, opening_lines(c.decoded) + kStarting +
                                   std::string(script::kGreeting) + kEndOfGeneration);
        EXPECT_EQ(outcome.history.value(), concat({kept, kGreetingTokens}));
    }
}

// A token that repeats forever runs into the position limit: exactly
// 8192 - H tokens are generated, each appended and delivered, and no stop is
// logged.
//
// Two thousand single-token decodes with their spinning worker threads are
// slow on a busy machine, so this generation runs on a thread confined to two
// processors (one generation thread).
TEST_F(GenerationLoopTest, StopsAtThePositionLimit) {
    const TokenHistory stored = filler(6143);
    std::optional<Outcome> result;
    std::string opening;
    std::thread confined([&] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            cpu_set_t two;
            CPU_ZERO(&two);
            for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &two);
                    ++kept;
                }
            }
            sched_setaffinity(0, sizeof two, &two);
        }
        opening = opening_lines(6144);
        result.emplace(generate("loop", stored));
    });
    confined.join();
    ASSERT_TRUE(result);
    Outcome& outcome = *result;
    ASSERT_TRUE(outcome.history) << outcome.history.error().chain();
    const std::size_t generated = 8192 - 6144;
    std::string echo;
    for (std::size_t i = 0; i < generated; ++i) echo += script::kSpaceLoop.bytes;
    EXPECT_EQ(outcome.out, opening + kStarting + echo);
    EXPECT_EQ(outcome.delivered, responses(std::vector<std::string>(generated, " loop")));
    EXPECT_EQ(outcome.history.value(),
              concat({stored, {script::kLoop.id}, TokenHistory(generated, script::kSpaceLoop.id)}));
}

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

// What the history decode hands to llama_decode: chunks of at most 2048
// tokens at consecutive positions in sequence 0, logits for the very last
// history token only; then one token per generation step, with logits.
TEST_F(GenerationLoopTest, DecodesTheHistoryInChunks) {
    struct Decoded {
        std::int32_t size;
        llama_pos first_position;
        bool positions_consecutive;
        bool sequence_zero;
        std::vector<std::int32_t> logits_at;
    };
    std::vector<Decoded> decodes;
    LlamaCalls calls;
    calls.decode = [&](llama_context* context, llama_batch batch) {
        Decoded d{batch.n_tokens, batch.n_tokens > 0 ? batch.pos[0] : -1, true, true, {}};
        for (std::int32_t i = 0; i < batch.n_tokens; ++i) {
            d.positions_consecutive =
                d.positions_consecutive && batch.pos[i] == d.first_position + i;
            d.sequence_zero = d.sequence_zero && batch.n_seq_id[i] == 1 && batch.seq_id[i][0] == 0;
            if (batch.logits[i]) d.logits_at.push_back(i);
        }
        decodes.push_back(d);
        return llama_decode(context, batch);
    };
    Outcome outcome = generate("hi", filler(6099), calls);
    ASSERT_TRUE(outcome.history) << outcome.history.error().chain();
    EXPECT_EQ(outcome.delivered, responses(kGreetingPieces));

    ASSERT_EQ(decodes.size(), 3u + 4u);  // the history, then " Hello" "," " world" "!"
    const std::int32_t sizes[] = {2048, 2048, 2004, 1, 1, 1, 1};
    const llama_pos firsts[] = {0, 2048, 4096, 6100, 6101, 6102, 6103};
    for (std::size_t i = 0; i < decodes.size(); ++i) {
        SCOPED_TRACE("decode " + std::to_string(i));
        EXPECT_EQ(decodes[i].size, sizes[i]);
        EXPECT_EQ(decodes[i].first_position, firsts[i]);
        EXPECT_TRUE(decodes[i].positions_consecutive);
        EXPECT_TRUE(decodes[i].sequence_zero);
        const std::vector<std::int32_t> expected_logits =
            i < 2 ? std::vector<std::int32_t>{} : std::vector<std::int32_t>{sizes[i] - 1};
        EXPECT_EQ(decodes[i].logits_at, expected_logits);
    }
}

TEST(HistoryChunkSizes, SplitsIntoChunksOf2048) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {0, {}},
        {1, {1}},
        {2048, {2048}},
        {2049, {2048, 1}},
        {4096, {2048, 2048}},
        {6100, {2048, 2048, 2004}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(history_chunk_sizes(c.length), c.sizes) << "length " << c.length;
}

// Failures of the history decode are error values naming the chunk (a full
// one before the last, or the last) over llama_decode's return code; nothing
// reaches the reader. A failure while generating is a normal stop that keeps
// the token whose decode failed.
TEST_F(GenerationLoopTest, DecodeFailures) {
    struct Case {
        const char* name;
        TokenHistory stored;
        int failing_call;
        std::int32_t code;
        std::vector<std::string> error;  // empty: a normal stop
    };
    const std::vector<Case> cases = {
        {"first full chunk",
         filler(6099),
         1,
         1,
         {"Batch decode failed", "llama_decode returned 1"}},
        {"second full chunk",
         filler(6099),
         2,
         2,
         {"Batch decode failed", "llama_decode returned 2"}},
        {"last chunk of three",
         filler(6099),
         3,
         -1,
         {"Final history decode failed", "llama_decode returned -1"}},
        {"only chunk", {}, 1, 1, {"Final history decode failed", "llama_decode returned 1"}},
        {"exactly one full chunk is the last",
         filler(2047),
         1,
         1,
         {"Final history decode failed", "llama_decode returned 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int call = 0;
        LlamaCalls calls;
        calls.decode = [&](llama_context* context, llama_batch batch) {
            return ++call == c.failing_call ? c.code : llama_decode(context, batch);
        };
        Outcome outcome = generate("hi", c.stored, calls);
        ASSERT_FALSE(outcome.history);
        EXPECT_EQ(outcome.history.error().context, c.error);
        EXPECT_EQ(outcome.history.error().message(), c.error.front());
        EXPECT_TRUE(outcome.delivered.empty());
        EXPECT_EQ(outcome.out, opening_lines(c.stored.size() + 1));
    }
}

TEST_F(GenerationLoopTest, DecodeFailureDuringGenerationEndsNormally) {
    // Call 1 decodes the prompt, call 2 " Hello", call 3 ",".
    for (int failing_call : {2, 3}) {
        SCOPED_TRACE("failing call " + std::to_string(failing_call));
        int call = 0;
        LlamaCalls calls;
        calls.decode = [&](llama_context* context, llama_batch batch) {
            return ++call == failing_call ? 1 : llama_decode(context, batch);
        };
        Outcome outcome = generate("hi", {}, calls);
        ASSERT_TRUE(outcome.history) << outcome.history.error().chain();
        const auto kept = static_cast<std::ptrdiff_t>(failing_call - 1);
        const std::vector<std::string> pieces(kGreetingPieces.begin(),
                                              kGreetingPieces.begin() + kept);
        std::string echo;
        for (const auto& piece : pieces) echo += piece;
        EXPECT_EQ(outcome.out, opening_lines(1) + kStarting + echo + kDecodeFailed);
        EXPECT_EQ(outcome.delivered, responses(pieces));
        EXPECT_EQ(outcome.history.value(),
                  concat({{script::kHi.id},
                          TokenHistory(kGreetingTokens.begin(), kGreetingTokens.begin() + kept)}));
    }
}

TEST_F(GenerationLoopTest, ContextParameters) {
    std::optional<llama_context_params> seen;
    LlamaCalls calls;
    calls.create_context = [&](llama_model* model, llama_context_params params) {
        seen = params;
        return llama_init_from_model(model, params);
    };
    Outcome outcome = generate("hi", {}, calls);
    ASSERT_TRUE(outcome.history) << outcome.history.error().chain();
    ASSERT_TRUE(seen);
    const int threads = generation_threads(available_processors());
    EXPECT_EQ(seen->n_ctx, 12288u);
    EXPECT_EQ(seen->n_threads, threads);
    EXPECT_EQ(seen->n_threads_batch, 2 * threads);
    // Everything else keeps the library's defaults; a history chunk must fit n_batch.
    const llama_context_params defaults = llama_context_default_params();
    EXPECT_EQ(seen->n_batch, defaults.n_batch);
    EXPECT_GE(seen->n_batch, 2048u);
    EXPECT_EQ(seen->n_ubatch, defaults.n_ubatch);
    EXPECT_EQ(seen->n_seq_max, defaults.n_seq_max);
    EXPECT_EQ(seen->type_k, defaults.type_k);
    EXPECT_EQ(seen->type_v, defaults.type_v);
    EXPECT_EQ(seen->embeddings, defaults.embeddings);
}

TEST_F(GenerationLoopTest, ContextInitFailure) {
    LlamaCalls calls;
    calls.create_context = [](llama_model*, llama_context_params) -> llama_context* {
        return nullptr;
    };
    Outcome outcome = generate("hi", {}, calls);
    ASSERT_FALSE(outcome.history);
    EXPECT_EQ(outcome.history.error().message(), "Context init failed");
    EXPECT_EQ(outcome.history.error().context.size(), 2u);
    EXPECT_TRUE(outcome.delivered.empty());
    EXPECT_EQ(outcome.out,
              info("Initializing context with " +
                   std::to_string(generation_threads(available_processors())) + " threads..."));
}

TEST(GenerationThreads, LeavesOneProcessorAndFallsBackToFour) {
    struct Case {
        std::optional<int> processors;
        int threads;
    };
    const Case cases[] = {{std::nullopt, 4}, {1, 1}, {2, 1}, {3, 2}, {8, 7}, {64, 63}};
    for (const auto& c : cases) {
        EXPECT_EQ(generation_threads(c.processors), c.threads)
            << "processors " << (c.processors ? std::to_string(*c.processors) : "unknown");
    }
}

// The count follows the CPU affinity (as under `taskset -c 0`), not the
// number of processors in the machine.
TEST(AvailableProcessors, FollowsTheCpuAffinity) {
    std::optional<int> all;
    std::optional<int> pinned;
    std::thread probe([&] {
        all = available_processors();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = available_processors();
    });
    probe.join();
    ASSERT_TRUE(all);
    EXPECT_GE(*all, 1);
    ASSERT_TRUE(pinned) << "cannot restrict the thread's affinity";
    EXPECT_EQ(*pinned, 1);
    EXPECT_EQ(generation_threads(pinned), 1);
}

}  // namespace
}  // namespace kestrovan
