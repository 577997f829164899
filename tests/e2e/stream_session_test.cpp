// The WebSocket stream session of the real service, spoken to frame by frame
// on the scripted test model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/expected_records.h"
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

TEST_F(StreamSessionTest, ReadsTheNextRequestOnlyAfterTheCurrentAnswerHasEnded) {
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
    ASSERT_TRUE(client.send_text(second));

    // The rest of the first answer comes, and only then the second one.
    for (;;) {
        const auto frame = client.next_frame();
        ASSERT_TRUE(frame);
        ++pieces;
        if (frame->payload == record("", true)) break;
        ASSERT_EQ(frame->payload, record(" loop", false));
    }
    EXPECT_GT(pieces, 1000u);
    EXPECT_EQ(client.read_answer(), kGreetingAnswer);

    // The second request was read from the socket only after the first job
    // had ended.
    const std::string output = service_.standard_output();
    const auto first_complete = output.find("[INFO] Inference complete.\n");
    const auto second_received = output.find("[INFO] Received message: " + second + "\n");
    ASSERT_NE(first_complete, std::string::npos);
    ASSERT_NE(second_received, std::string::npos);
    EXPECT_LT(first_complete, second_received);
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
    ASSERT_TRUE(
        service_.wait_for_output("[INFO] Client disconnected during generation.\n", kPatience));
    ASSERT_TRUE(service_.wait_for_output("[INFO] Inference complete.\n", kPatience));
    const std::string output = service_.standard_output();
    EXPECT_LT(output.find("Client disconnected during generation."),
              output.find("Inference complete."));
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
