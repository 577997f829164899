// Load on the real service over loopback, bounded in count and time: many
// pings beside running generations, many idle WebSocket clients beside
// generating ones, a reader that stops reading, and clients that leave in
// the middle of their generation. What each scenario held is printed as a
// "[measured]" line for the result table in docs/reliability.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_records.h"
#include "support/process_cpu.h"
#include "support/process_memory.h"
#include "support/raw_connection.h"
#include "support/service_process.h"
#include "support/stream_client.h"
#include "test_model/scripted_model.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kGreetingAnswer;
using testing::RawConnection;
using testing::record;
using testing::ServiceProcess;
using testing::StreamClient;

// Bounds every wait on a busy machine; no speed is asserted.
constexpr std::chrono::milliseconds kPatience = 180s;

const std::string kScriptedModel =
    (fs::path(KESTROVAN_TEST_MODEL_DIR) / scripted_model::kFileName).string();

const std::string kLoopPiece = record(" loop", false);
const std::string kFinal = record("", true);

// A new session's history of 6144 " loop" tokens is kept whole, so the
// endless " loop" script runs from position 6144 to the position limit 8192:
// exactly 2048 pieces, then the final record.
std::string long_prompt(const std::string& session) {
    std::string prompt;
    for (int i = 0; i < 6144; ++i) prompt += " loop";
    return R"({"prompt":")" + prompt + R"(","session_id":")" + session + R"("})";
}
constexpr std::size_t kLongPieces = 2048;

std::vector<std::string> long_answer() {
    std::vector<std::string> answer(kLongPieces, kLoopPiece);
    answer.push_back(kFinal);
    return answer;
}

void measured(const std::string& line) {
    std::printf("[measured] %s\n", line.c_str());
    std::fflush(stdout);
}

std::string megabytes(std::uint64_t bytes) {
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// The memory figures should show what the service itself holds on to. In the
// sanitizer build, freed memory first waits in a quarantine of 256 MiB, which
// alone would swamp them; the service runs without it here.
std::map<std::string, std::string> without_quarantine() {
    std::string options = "quarantine_size_mb=0";
    if (const char* inherited = std::getenv("ASAN_OPTIONS")) options = inherited + (":" + options);
    return {{"ASAN_OPTIONS", options}};
}

class ReliabilityLoad : public ::testing::Test {
  protected:
    ServiceProcess service_{
        {.arguments = {"--model", kScriptedModel}, .environment = without_quarantine()}};

    std::uint16_t port() const { return service_.port(); }

    // One request on its own session, read to its end.
    std::optional<std::vector<std::string>> ask(const std::string& message) {
        StreamClient client(port(), kPatience);
        if (!client.upgraded() || !client.send_text(message)) return std::nullopt;
        return client.read_answer();
    }
};

TEST_F(ReliabilityLoad, ThousandPingsOnFiftyKeepAliveConnectionsWhileTwoGenerate) {
    std::atomic<int> generations_running{2};
    std::vector<std::future<std::optional<std::vector<std::string>>>> generations;
    for (int i = 0; i < 2; ++i) {
        generations.push_back(std::async(std::launch::async, [&, i] {
            auto answer = ask(long_prompt("pinged-" + std::to_string(i)));
            --generations_running;
            return answer;
        }));
    }
    ASSERT_TRUE(
        service_.wait_for_output_count("[INFO] Starting token generation...\n", 2, kPatience));

    constexpr int kConnections = 50;
    constexpr int kPingsEach = 20;
    std::atomic<int> answered{0};
    std::atomic<int> answered_beside_both{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pingers;
    for (int c = 0; c < kConnections; ++c) {
        pingers.emplace_back([&] {
            RawConnection connection(port(), kPatience);
            for (int i = 0; i < kPingsEach; ++i) {
                if (!connection.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return;
                const auto pong = connection.read_response();
                if (!pong || pong->result_int() != 200 || pong->body() != "pong") return;
                ++answered;
                if (generations_running == 2) ++answered_beside_both;
            }
        });
    }
    for (auto& pinger : pingers) pinger.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(answered, kConnections * kPingsEach);

    for (auto& generation : generations) EXPECT_EQ(generation.get(), long_answer());
    measured("pings: " + std::to_string(answered) + " of " +
             std::to_string(kConnections * kPingsEach) + " answered in " +
             std::to_string(took.count()) + " ms, " + std::to_string(answered_beside_both) +
             " while both generations ran; both answers whole (2048 pieces each)");
}

TEST_F(ReliabilityLoad, HundredIdleClientsBesideFourGenerating) {
    std::vector<std::unique_ptr<StreamClient>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<StreamClient>(port(), kPatience));
        ASSERT_TRUE(idle.back()->upgraded()) << "idle client " << i;
    }
    ASSERT_TRUE(service_.wait_for_output_count("[INFO] New client connected\n", 100, kPatience));

    // Each generating client runs the scripts one after the other on its
    // own session; all four run at once.
    const struct {
        const char* prompt;
        std::vector<std::string> answer;
    } scripts[] = {
        {"hi", kGreetingAnswer},
        {"emoji", {record("😀", false), kFinal}},
        {"chat", {record(" Sure", false), kFinal}},
        {" bom", kGreetingAnswer},
    };
    std::vector<std::future<int>> generating;
    for (int g = 0; g < 4; ++g) {
        generating.push_back(std::async(std::launch::async, [&, g] {
            StreamClient client(port(), kPatience);
            if (!client.upgraded()) return 0;
            int whole = 0;
            for (const auto& script : scripts) {
                const std::string message = std::string(R"({"prompt":")") + script.prompt +
                                            R"(","session_id":"gen-)" + std::to_string(g) + R"("})";
                if (!client.send_text(message)) break;
                if (client.read_answer() == script.answer) ++whole;
            }
            return whole;
        }));
    }
    int whole_answers = 0;
    for (auto& g : generating) whole_answers += g.get();
    EXPECT_EQ(whole_answers, 16);

    // Every idle client is still served: its ping gets its pong.
    int pongs = 0;
    for (auto& client : idle) {
        if (!client->send(testing::kPing, "idle")) continue;
        const auto frame = client->next_frame();
        if (frame && frame->opcode == testing::kPong && frame->payload == "idle") ++pongs;
    }
    EXPECT_EQ(pongs, 100);
    measured("idle clients: 100 connected, " + std::to_string(pongs) +
             " answered a ping afterwards; generating: " + std::to_string(whole_answers) +
             " of 16 answers whole");
}

// A reader that stops reading in the middle of the longest generation. The
// service's send buffer is a fixed 16 KiB (which the kernel doubles); with
// the client's receive buffer it holds a few thousand of the 33-byte frames,
// then the token queue takes 100 more and the generation waits. That the
// queue holds at most 100 and makes the generation wait is shown by the
// queue's and the generation loop's own tests. What holds here: the service
// does not buffer the unread answer in its own memory, and after the pause
// every piece arrives in order, none lost or repeated.
TEST_F(ReliabilityLoad, AReaderThatStopsLosesNoPieceAndCostsNoMemory) {
    StreamClient client(port(), kPatience);
    ASSERT_TRUE(client.upgraded());
    ASSERT_TRUE(client.send_text(R"({"prompt":"loop","session_id":"slow"})"));
    std::size_t received = 0;
    for (; received < 50; ++received) {
        const auto frame = client.next_frame();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->payload, kLoopPiece);
    }

    // The reader stops for a while: until a thousand more pieces have been
    // generated, the generation has ended, or 20 s have passed, whichever
    // comes first (if the buffers fill first, the generation waits).
    auto echoed = [&] { return count_of(service_.standard_output(), " loop"); };
    const auto memory_at_stop = testing::resident_bytes(service_.pid());
    const auto pause_end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < pause_end && echoed() < 1050 &&
           !service_.wait_for_output("[INFO] Inference complete.\n", 0ms)) {
        std::this_thread::sleep_for(200ms);
    }
    const std::size_t generated_in_pause = echoed();
    const auto memory_at_resume = testing::resident_bytes(service_.pid());
    ASSERT_TRUE(memory_at_stop && memory_at_resume);
    const auto growth =
        *memory_at_resume > *memory_at_stop ? *memory_at_resume - *memory_at_stop : 0;
    EXPECT_LT(growth, 16u << 20) << "the unread answer was kept in the service's memory";

    // The reader resumes: every piece comes, in order, none lost or twice.
    bool all_loops = true;
    for (;;) {
        const auto frame = client.next_frame();
        ASSERT_TRUE(frame) << "after " << received << " pieces";
        if (frame->payload == kFinal) break;
        all_loops = all_loops && frame->payload == kLoopPiece;
        ++received;
    }
    EXPECT_TRUE(all_loops);
    EXPECT_EQ(received, 8191u);  // one prompt token, up to the position limit
    ASSERT_TRUE(service_.wait_for_output("[INFO] Inference complete.\n", kPatience));
    EXPECT_EQ(echoed(), received);
    EXPECT_TRUE(client.connection().stays_quiet(200ms));
    measured("stopped reader: " + std::to_string(generated_in_pause) +
             " pieces generated while 50 had been read; resident memory " +
             megabytes(*memory_at_stop) + " at the stop, " + megabytes(*memory_at_resume) +
             " at the resumption; " + std::to_string(received) + " received in all, in order");
}

TEST_F(ReliabilityLoad, FiftyClientsLeavingMidGenerationLeaveNothingRunning) {
    // Two finished generations first: the model is loaded and the shared
    // context with its slots is made.
    for (const char* session : {"warm-0", "warm-1"}) {
        ASSERT_TRUE(ask(std::string(R"({"prompt":"hi","session_id":")") + session + R"("})"));
    }
    ASSERT_TRUE(testing::wait_until_idle(service_.pid()));
    const auto baseline = testing::resident_bytes(service_.pid());
    ASSERT_TRUE(baseline);

    // Fifty clients that each leave mid-generation without a close
    // handshake; returns the peak resident memory while they run and end.
    constexpr int kLeavers = 50;
    int waves = 0;
    auto leave_in_a_wave = [&](std::uint32_t seed) {
        std::atomic<bool> sampling{true};
        std::uint64_t peak = *baseline;
        std::thread sampler([&] {
            while (sampling) {
                if (auto now = testing::resident_bytes(service_.pid())) peak = std::max(peak, *now);
                std::this_thread::sleep_for(50ms);
            }
        });
        std::mt19937 random(seed);
        std::vector<std::thread> leavers;
        std::atomic<int> started{0};
        for (int i = 0; i < kLeavers; ++i) {
            const int read_before_leaving = static_cast<int>(random() % 300);
            leavers.emplace_back([&, i, read_before_leaving] {
                StreamClient client(port(), kPatience);
                if (!client.upgraded()) return;
                if (!client.send_text(R"({"prompt":"loop","session_id":"leaver-)" +
                                      std::to_string(seed) + "-" + std::to_string(i) + R"("})"))
                    return;
                ++started;
                for (int k = 0; k < read_before_leaving; ++k) {
                    if (!client.next_frame()) return;
                }
                // Gone without a close handshake, with pieces still unread.
            });
        }
        for (auto& leaver : leavers) leaver.join();
        EXPECT_EQ(started, kLeavers);
        ++waves;

        // Every job notices and ends; then nothing runs any more.
        EXPECT_TRUE(service_.wait_for_output_count(
            "[INFO] Client disconnected during generation.\n", kLeavers * waves, kPatience));
        EXPECT_TRUE(service_.wait_for_output_count("[INFO] Inference complete.\n",
                                                   kLeavers * waves + 2, kPatience));
        EXPECT_TRUE(testing::wait_until_idle(service_.pid(), 1s, kPatience));
        sampling = false;
        sampler.join();
        return peak;
    };
    const std::uint64_t first_peak = leave_in_a_wave(8);
    const std::uint64_t second_peak = leave_in_a_wave(9);
    const auto after = testing::resident_bytes(service_.pid());
    ASSERT_TRUE(after);
    // Memory is laid out for the slots when the first request comes and the
    // clients beyond them wait: fifty more leavers take no more memory than
    // the first fifty did (the allocator's slack aside); what a job held is
    // given back, or a second wave would climb higher.
    constexpr std::uint64_t kSlack = 8 * 1024 * 1024;
    EXPECT_LE(second_peak, first_peak + kSlack)
        << "baseline " << *baseline << ", first peak " << first_peak;
    EXPECT_LE(*after, first_peak + kSlack);

    const auto next = ask(R"({"prompt":"hi","session_id":"after"})");
    EXPECT_EQ(next, kGreetingAnswer);
    measured("leavers: two waves of " + std::to_string(kLeavers) +
             " left mid-generation; resident memory " + megabytes(*baseline) + " before, " +
             megabytes(first_peak) + " and " + megabytes(second_peak) + " at the peaks, " +
             megabytes(*after) + " after; processor idle afterwards; next request whole");
}

}  // namespace
}  // namespace kestrovan
