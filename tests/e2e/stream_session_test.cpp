// The WebSocket stream session of the real service, spoken to frame by frame
// on the scripted test model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/expected_records.h"
#include "support/job_log.h"
#include "support/model_free_directory.h"
#include "support/process_cpu.h"
#include "support/service_process.h"
#include "support/stream_client.h"
#include "test_model/scripted_model.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds the waits for a generation on a busy machine; no speed is asserted.
constexpr std::chrono::milliseconds kPatience = 120s;
using testing::kGreetingAnswer;
using testing::record;
using testing::report;
using testing::ServiceProcess;
using testing::StreamClient;

const std::string kScriptedModel =
    std::string(KESTROVAN_TEST_MODEL_DIR) + "/" + scripted_model::kFileName;

// A prompt that fills a new session's history up to the length at which it
// is still kept whole, so that the endless " loop" script runs from there to
// the position limit: about 2,000 pieces, a long but finite answer.
std::string long_generation_prompt() {
    std::string prompt;
    for (int i = 0; i < 6144; ++i) prompt += " loop";
    return prompt;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class StreamSessionTest : public ::testing::Test {
  protected:
    ServiceProcess service_{{.arguments = {"--model", kScriptedModel}}};
};

TEST_F(StreamSessionTest, StreamsEachPieceAsItsOwnMessageAndServesRequestsOneAfterAnother) {
    StreamClient silent(service_.port());
    ASSERT_TRUE(silent.upgraded());
    StreamClient client(service_.port());
    ASSERT_TRUE(client.upgraded());

    const struct {
        const char* message;
        std::vector<std::string> answer;
    } requests[] = {
        {R"({"prompt":"hi"})", kGreetingAnswer},
        // Four byte tokens make one character: three empty pieces are not sent.
        {R"({"prompt":"emoji","session_id":"tab-1"})", {record("😀", false), record("", true)}},
        {R"({"prompt":"bye"})", {record("", true)}},
        {R"(["hi",null])", kGreetingAnswer},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.message);
        ASSERT_TRUE(client.send_text(request.message));
        EXPECT_EQ(client.read_answer(), request.answer);
        EXPECT_TRUE(service_.wait_for_output(std::string("[INFO] Received message: ") +
                                             request.message + "\n"));
    }
    // Nothing follows the final message.
    EXPECT_TRUE(client.connection().stays_quiet(300ms));
    // A client that sends nothing gets nothing.
    EXPECT_TRUE(silent.connection().stays_quiet(10ms));
    EXPECT_TRUE(service_.wait_for_output_count("[INFO] New client connected\n", 2));
}

TEST_F(StreamSessionTest, IgnoresUndecodableTextAndBinaryMessagesAndStaysUsable) {
    StreamClient client(service_.port());
    ASSERT_TRUE(client.upgraded());
    const std::vector<std::string> undecodable = {
        "not json",
        R"({"prompt":5})",
        R"({"prompt":"hi"} {"prompt":"hi"})",  // a message must hold the record alone
        R"({"prompt":"hi","prompt":"hi"})",
        "",
    };
    for (const auto& text : undecodable) ASSERT_TRUE(client.send_text(text));
    ASSERT_TRUE(client.send(testing::kBinary, R"({"prompt":"hi"})"));
    ASSERT_TRUE(client.send(testing::kPing, "still there?"));
    ASSERT_TRUE(client.send_text(R"({"prompt":"hi","session_id":"after"})"));

    // The WebSocket layer answers the ping; the first text message is the
    // answer to the last request.
    const auto pong = client.next_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, testing::kPong);
    EXPECT_EQ(pong->payload, "still there?");
    EXPECT_EQ(client.read_answer(), kGreetingAnswer);

    const std::string output = service_.standard_output();
    for (const auto& text : undecodable) {
        EXPECT_NE(output.find("[INFO] Received message: " + text + "\n"), std::string::npos)
            << text;
    }
    // Only the undecodable texts and the last request were received as
    // messages; the binary one was not, and only one job ran.
    std::size_t received = 0;
    for (auto at = output.find("Received message: "); at != std::string::npos;
         at = output.find("Received message: ", at + 1))
        ++received;
    EXPECT_EQ(received, undecodable.size() + 1);
    EXPECT_EQ(output.find("Starting inference"), output.rfind("Starting inference"));
}

TEST_F(StreamSessionTest, LogsTheFirstFiftyCharactersOfAMessage) {
    std::string sixty;
    std::string first_fifty;
    for (int i = 0; i < 60; ++i) {
        // Two-, three- and four-byte characters, so bytes and characters differ.
        const std::string character = i % 3 == 0 ? "é" : i % 3 == 1 ? "€" : "😀";
        sixty += character;
        if (i < 50) first_fifty += character;
    }
    const struct {
        std::string message;
        std::string logged;
    } cases[] = {
        {sixty, first_fifty},
        {"ten chars!", "ten chars!"},
        {std::string(50, 'x'), std::string(50, 'x')},
        {std::string(51, 'y'), std::string(50, 'y')},
    };
    StreamClient client(service_.port());
    ASSERT_TRUE(client.upgraded());
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send_text(c.message));
        EXPECT_TRUE(service_.wait_for_output("[INFO] Received message: " + c.logged + "\n"))
            << c.logged;
    }
}

// A request sent during an answer is read at once but served after it, as
// if it had been read then: its answer follows the first one's final
// record, and its "Received message" line follows the first job's end.
TEST_F(StreamSessionTest, ServesARequestSentDuringAnAnswerAfterIt) {
    StreamClient client(service_.port(), 300s);
    ASSERT_TRUE(client.upgraded());
    ASSERT_TRUE(client.send_text(R"({"prompt":")" + long_generation_prompt() +
                                 R"(","session_id":"long"})"));
    std::size_t pieces = 0;
    for (; pieces < 20; ++pieces) {
        const auto frame = client.next_frame();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->payload, record(" loop", false));
    }
    const std::string second = R"({"prompt":"hi","session_id":"second"})";
    const std::string third = R"({"prompt":"emoji","session_id":"third"})";
    ASSERT_TRUE(client.send_text(second));
    ASSERT_TRUE(client.send_text(third));

    // The rest of the first answer comes, and only then the second one, then
    // the third.
    for (;;) {
        const auto frame = client.next_frame();
        ASSERT_TRUE(frame);
        ++pieces;
        if (frame->payload == record("", true)) break;
        ASSERT_EQ(frame->payload, record(" loop", false));
    }
    EXPECT_GT(pieces, 1000u);
    EXPECT_EQ(client.read_answer(), kGreetingAnswer);
    EXPECT_EQ(client.read_answer(),
              (std::vector<std::string>{record("😀", false), record("", true)}));

    // Each waiting request was logged when its turn came.
    const std::string output = service_.standard_output();
    const auto first_complete = output.find("[INFO] Inference complete.\n");
    const auto second_received = output.find("[INFO] Received message: " + second + "\n");
    const auto second_complete = output.find("[INFO] Inference complete.\n", first_complete + 1);
    const auto third_received = output.find("[INFO] Received message: " + third + "\n");
    ASSERT_NE(first_complete, std::string::npos);
    ASSERT_NE(second_received, std::string::npos);
    ASSERT_NE(second_complete, std::string::npos);
    ASSERT_NE(third_received, std::string::npos);
    EXPECT_LT(first_complete, second_received);
    EXPECT_LT(second_received, second_complete);
    EXPECT_LT(second_complete, third_received);
}

// A Ping sent during an answer is answered during it, before the answer's
// final record, and the answer goes on.
TEST_F(StreamSessionTest, AnswersAPingDuringAnAnswer) {
    StreamClient client(service_.port(), 300s);
    ASSERT_TRUE(client.upgraded());
    ASSERT_TRUE(client.send_text(R"({"prompt":"loop","session_id":"pinged"})"));
    for (int i = 0; i < 20; ++i) {
        const auto frame = client.next_frame();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->payload, record(" loop", false));
    }
    ASSERT_TRUE(client.send(testing::kPing, "still there?"));
    std::size_t pieces_before_pong = 0;
    for (;;) {
        const auto frame = client.next_frame();
        ASSERT_TRUE(frame) << "no pong";
        if (frame->opcode == testing::kPong) {
            EXPECT_EQ(frame->payload, "still there?");
            break;
        }
        ASSERT_EQ(frame->payload, record(" loop", false)) << "the answer ended before the pong";
        ++pieces_before_pong;
    }
    const auto after = client.next_frame();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->payload, record(" loop", false));
    // The answer of 8191 pieces is still far from its end.
    EXPECT_LT(pieces_before_pong, 8000u);
}

// A Close sent during an answer is answered with a Close, and the job stops
// although the client keeps the connection open; the service then closes it.
TEST_F(StreamSessionTest, AnswersACloseDuringAnAnswerAndStopsTheJob) {
    StreamClient client(service_.port(), 300s);
    ASSERT_TRUE(client.upgraded());
    ASSERT_TRUE(client.send_text(R"({"prompt":"loop","session_id":"closed"})"));
    for (int i = 0; i < 20; ++i) {
        const auto frame = client.next_frame();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->payload, record(" loop", false));
    }
    ASSERT_TRUE(client.send(testing::kClose, std::string("\x03\xe8", 2)));
    for (;;) {
        const auto frame = client.next_frame();
        ASSERT_TRUE(frame) << "no close came back";
        if (frame->opcode == testing::kClose) {
            EXPECT_EQ(frame->payload, std::string("\x03\xe8", 2));
            break;
        }
        ASSERT_EQ(frame->payload, record(" loop", false)) << "the answer ended before the close";
    }
    ASSERT_TRUE(testing::ended_after_its_client_left(service_, kPatience));
    // Nothing after the close: the service ends the connection.
    std::string after_close;
    EXPECT_TRUE(client.connection().wait_for_close(&after_close));
    EXPECT_EQ(after_close, "");
    EXPECT_TRUE(testing::wait_until_idle(service_.pid()));
}

// A client that leaves while its long history is being decoded, with a
// Close or by closing the connection, ends the job; the next client is
// served as usual. (That the decode itself is cut short is shown by the
// engine's tests, which see where it stopped.)
TEST_F(StreamSessionTest, AClientLeavingDuringTheHistoryDecodeEndsTheJob) {
    std::string prompt;
    for (int i = 0; i < 6000; ++i) prompt += " the";
    prompt += " loop";
    for (const bool with_close : {true, false}) {
        SCOPED_TRACE(with_close ? "close frame" : "connection closed");
        const std::string session = with_close ? "closing" : "vanishing";
        const std::size_t ended_before =
            occurrences(service_.standard_output(), "[INFO] Inference complete.\n");
        {
            StreamClient client(service_.port());
            ASSERT_TRUE(client.upgraded());
            ASSERT_TRUE(client.send_text(R"({"prompt":")" + prompt + R"(","session_id":")" +
                                         session + R"("})"));
            ASSERT_TRUE(service_.wait_for_output("Decoding history (6001 tokens)...", kPatience));
            if (with_close) {
                ASSERT_TRUE(client.send(testing::kClose, std::string("\x03\xe8", 2)));
                for (;;) {
                    const auto frame = client.next_frame();
                    ASSERT_TRUE(frame) << "no close came back";
                    if (frame->opcode == testing::kClose) break;
                }
            }
        }
        ASSERT_TRUE(service_.wait_for_output_count("[INFO] Inference complete.\n", ended_before + 1,
                                                   kPatience));
        const std::string output = service_.standard_output();
        const auto decoding = output.rfind("Decoding history (6001 tokens)...");
        const auto gone = output.find("Client disconnected during generation.", decoding);
        const auto complete = output.find("Inference complete.", decoding);
        EXPECT_NE(gone, std::string::npos);
        EXPECT_LT(gone, complete);
        EXPECT_TRUE(testing::wait_until_idle(service_.pid()));
    }
    StreamClient next(service_.port());
    ASSERT_TRUE(next.upgraded());
    ASSERT_TRUE(next.send_text(R"({"prompt":"hi"})"));
    EXPECT_EQ(next.read_answer(), kGreetingAnswer);
}

// Requests beyond the waiting list's bound are not lost: the session stops
// reading until one has been served, and every request is answered in order.
TEST_F(StreamSessionTest, ManyRequestsSentDuringAnAnswerAreAllServedInOrder) {
    StreamClient client(service_.port(), 300s);
    ASSERT_TRUE(client.upgraded());
    ASSERT_TRUE(client.send_text(R"({"prompt":")" + long_generation_prompt() +
                                 R"(","session_id":"busy"})"));
    ASSERT_TRUE(client.next_frame());
    constexpr int kWaiting = 10;
    for (int i = 0; i < kWaiting; ++i) {
        ASSERT_TRUE(
            client.send_text(R"({"prompt":"hi","session_id":"w)" + std::to_string(i) + R"("})"));
    }
    for (;;) {
        const auto frame = client.next_frame();
        ASSERT_TRUE(frame);
        if (frame->payload == record("", true)) break;
    }
    for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(client.read_answer(), kGreetingAnswer) << i;
    const std::string output = service_.standard_output();
    std::size_t at = 0;
    for (int i = 0; i < kWaiting; ++i) {
        const auto found = output.find(
            R"(Received message: {"prompt":"hi","session_id":"w)" + std::to_string(i) + R"("})",
            at);
        ASSERT_NE(found, std::string::npos) << i;
        at = found;
    }
}

TEST_F(StreamSessionTest, AClientThatGoesAwayStopsItsGeneration) {
    {
        StreamClient client(service_.port());
        ASSERT_TRUE(client.upgraded());
        ASSERT_TRUE(client.send_text(R"({"prompt":"loop","session_id":"gone"})"));
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(client.next_frame());
        // The client disappears without a close handshake, leaving the
        // service's next messages unread.
    }
    ASSERT_TRUE(testing::ended_after_its_client_left(service_, kPatience));
    EXPECT_TRUE(testing::wait_until_idle(service_.pid()));

    StreamClient next(service_.port());
    ASSERT_TRUE(next.upgraded());
    ASSERT_TRUE(next.send_text(R"({"prompt":"hi"})"));
    EXPECT_EQ(next.read_answer(), kGreetingAnswer);
}

// Without a model every request is answered with one error report; the
// connection stays open for the next request, and the log stays silent
// about the failure.
TEST(StreamSessionWithoutModel, AnswersEachRequestWithOneErrorReport) {
    if (testing::ModelFreeDirectory::root_entry_exists())
        GTEST_SKIP() << "a model exists at the root entry of the search list";
    testing::ModelFreeDirectory directory;
    ServiceProcess service({.arguments = {"--model", directory.model_path()},
                            .working_directory = directory.working_directory()});
    StreamClient client(service.port());
    ASSERT_TRUE(client.upgraded());
    const std::string expected =
        record(report("GGUF Model not found. Searched in: " + directory.search_list()), true);
    for (int request = 0; request < 2; ++request) {
        ASSERT_TRUE(client.send_text(R"({"prompt":"hi"})"));
        EXPECT_EQ(client.read_answer(), std::vector<std::string>{expected});
    }
    EXPECT_TRUE(client.connection().stays_quiet(300ms));
    const std::string output = service.standard_output();
    EXPECT_EQ(output.find("SYSTEM ERROR"), std::string::npos);
    EXPECT_EQ(output.find("GGUF Model not found"), std::string::npos);
}

// The report names the outermost failure only, not the causes beneath it.
TEST(StreamSessionWithoutModel, ReportsAModelFileThatCannotBeLoaded) {
    testing::ModelFreeDirectory directory;
    fs::create_directories(directory.working_directory() / "models");
    std::ofstream(directory.working_directory() / "models/qwen2.5-coder-7b-instruct.gguf")
        << "this is not a GGUF file";
    ServiceProcess service({.working_directory = directory.working_directory()});
    StreamClient client(service.port());
    ASSERT_TRUE(client.upgraded());
    ASSERT_TRUE(client.send_text(R"({"prompt":"hi"})"));
    EXPECT_EQ(client.read_answer(),
              std::vector<std::string>{record(report("Failed to load model file"), true)});
}

}  // namespace
}  // namespace kestrovan
