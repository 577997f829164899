// POST "/api/generate" of the real service on the scripted test model: the
// whole text in one answer, failures as 503, concurrent requests, and clients
// that leave before the answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/expected_records.h"
#include "support/job_log.h"
#include "support/model_free_directory.h"
#include "support/process_cpu.h"
#include "support/raw_connection.h"
#include "support/service_process.h"
#include "test_model/scripted_model.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds the waits for a generation on a busy machine; no speed is asserted.
constexpr std::chrono::milliseconds kPatience = 120s;
using testing::final_record;
using testing::report;
using testing::ServiceProcess;

const std::string kScriptedModel =
    std::string(KESTROVAN_TEST_MODEL_DIR) + "/" + scripted_model::kFileName;

struct Reply {
    int status = 0;  // 0: no answer
    std::string content_type;
    std::string allow_origin;
    std::string body;
};

std::string generate_request(const std::string& body) {
    return "POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a fresh connection. The answer may take a while on a busy
// machine (the first request loads the model), hence the long patience.
Reply post_generate(std::uint16_t port, const std::string& body) {
    testing::RawConnection connection(port, 120s);
    if (!connection.send(generate_request(body))) return Reply{};
    auto response = connection.read_response();
    if (!response) return Reply{};
    return Reply{static_cast<int>(response->result_int()),
                 std::string((*response)[boost::beast::http::field::content_type]),
                 std::string((*response)[boost::beast::http::field::access_control_allow_origin]),
                 response->body()};
}

class GenerateEndpointTest : public ::testing::Test {
  protected:
    ServiceProcess service_{{.arguments = {"--model", kScriptedModel}}};
};

TEST_F(GenerateEndpointTest, AnswersWithTheWholeText) {
    const struct {
        const char* body;
        std::string token;
    } cases[] = {
        {R"({"prompt":"hi"})", std::string(scripted_model::kGreeting)},
        {R"({"prompt":"emoji","session_id":"tab-1"})", "😀"},
        // Ended by the ChatML marker, which is not part of the text.
        {R"({"prompt":"chat"})", " Sure"},
        // No piece before the end: an empty text, still a success.
        {R"({"prompt":"bye"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const Reply reply = post_generate(service_.port(), c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.content_type, "application/json");
        EXPECT_EQ(reply.body, final_record(c.token));
    }
}

// Requests pipelined on one connection are answered in order: what arrives
// while a generation runs stays for the next request.
TEST_F(GenerateEndpointTest, AnswersPipelinedRequestsInOrder) {
    testing::RawConnection connection(service_.port(), 120s);
    ASSERT_TRUE(connection.send(generate_request(R"({"prompt":"hi"})") +
                                generate_request(R"({"prompt":"emoji"})")));
    const auto first = connection.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body(), final_record(" Hello, world!"));
    const auto second = connection.read_response();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body(), final_record("😀"));
}

TEST_F(GenerateEndpointTest, ConcurrentRequestsGetSeparateAnswers) {
    const struct {
        std::string body;
        std::string answer;
    } requests[] = {
        {R"({"prompt":"hi","session_id":"a"})", final_record(" Hello, world!")},
        {R"({"prompt":"emoji","session_id":"b"})", final_record("😀")},
        {R"({"prompt":" hi","session_id":"c"})", final_record(" Hello, world!")},
        {R"({"prompt":"chat","session_id":"d"})", final_record(" Sure")},
    };
    std::vector<std::future<Reply>> replies;
    for (const auto& request : requests) {
        replies.push_back(std::async(std::launch::async, [&, body = request.body] {
            return post_generate(service_.port(), body);
        }));
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const Reply reply = replies[i].get();
        EXPECT_EQ(reply.status, 200) << requests[i].body;
        EXPECT_EQ(reply.body, requests[i].answer) << requests[i].body;
    }
}

TEST_F(GenerateEndpointTest, AClientThatClosesMidGenerationStopsIt) {
    {
        testing::RawConnection connection(service_.port());
        ASSERT_TRUE(connection.send(generate_request(R"({"prompt":"loop","session_id":"gone"})")));
        ASSERT_TRUE(service_.wait_for_output("[INFO] Starting token generation...\n", kPatience));
        ASSERT_TRUE(service_.wait_for_output(" loop loop loop", kPatience));
    }
    ASSERT_TRUE(testing::ended_after_its_client_left(service_, kPatience));
    EXPECT_TRUE(testing::wait_until_idle(service_.pid()));

    const Reply reply = post_generate(service_.port(), R"({"prompt":"hi"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, final_record(" Hello, world!"));
}

// A client that leaves while its long history is being decoded ends the job
// (the engine's tests show that the decode itself stops there).
TEST_F(GenerateEndpointTest, AClientThatClosesDuringTheHistoryDecodeStopsIt) {
    std::string prompt;
    for (int i = 0; i < 6000; ++i) prompt += " the";
    prompt += " loop";
    {
        testing::RawConnection connection(service_.port());
        ASSERT_TRUE(connection.send(
            generate_request(R"({"prompt":")" + prompt + R"(","session_id":"gone"})")));
        ASSERT_TRUE(service_.wait_for_output("Decoding history (6001 tokens)...", kPatience));
    }
    ASSERT_TRUE(testing::ended_after_its_client_left(service_, kPatience));
    EXPECT_TRUE(testing::wait_until_idle(service_.pid()));

    const Reply reply = post_generate(service_.port(), R"({"prompt":"hi"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, final_record(" Hello, world!"));
}

// A failed job is not an empty success: a missing or unloadable model is 503
// with the same report a WebSocket client receives, and nothing is logged.
TEST(GenerateEndpointWithoutModel, AnswersAMissingModelWith503AndTheReport) {
    if (testing::ModelFreeDirectory::root_entry_exists())
        GTEST_SKIP() << "a model exists at the root entry of the search list";
    testing::ModelFreeDirectory directory;
    ServiceProcess service({.arguments = {"--model", directory.model_path()},
                            .working_directory = directory.working_directory()});
    const Reply reply = post_generate(service.port(), R"({"prompt":"hi"})");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.allow_origin, "*");
    EXPECT_EQ(reply.body, final_record(report("GGUF Model not found. Searched in: " +
                                              directory.search_list())));
    const std::string output = service.standard_output();
    EXPECT_EQ(output.find("SYSTEM ERROR"), std::string::npos);
    EXPECT_EQ(output.find("GGUF Model not found"), std::string::npos);
}

TEST(GenerateEndpointWithoutModel, AnswersAnUnloadableModelWith503AndTheReport) {
    testing::ModelFreeDirectory directory;
    fs::create_directories(directory.working_directory() / "models");
    std::ofstream(directory.working_directory() / "models/qwen2.5-coder-7b-instruct.gguf")
        << "this is not a GGUF file";
    ServiceProcess service({.working_directory = directory.working_directory()});
    const Reply reply = post_generate(service.port(), R"({"prompt":"hi"})");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, final_record(report("Failed to load model file")));
}

}  // namespace
}  // namespace kestrovan
