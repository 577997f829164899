// Faults around the real service: model files that cannot be loaded, a log
// file path that is a directory, a standard output that is closed or whose
// reader is gone. Each gives its error text or falls back silently, and the
// service keeps serving: the ping route, the WebSocket session and the
// generate endpoint.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/expected_records.h"
#include "support/raw_connection.h"
#include "support/service_process.h"
#include "support/stream_client.h"
#include "test_model/scripted_model.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kGreetingAnswer;
using testing::record;
using testing::report;
using testing::ServiceProcess;
using testing::StreamClient;

const fs::path kScriptedModel = fs::path(KESTROVAN_TEST_MODEL_DIR) / scripted_model::kFileName;
constexpr const char* kLogFile = "/tmp/kestrovan-backend.log";
constexpr std::chrono::milliseconds kPatience = 120s;

std::string unique_name(const std::string& stem) {
    std::random_device random;
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

// A scratch directory that anyone may enter, removed when destroyed.
class ScratchDirectory {
  public:
    ScratchDirectory() : path_(fs::temp_directory_path() / unique_name("kestrovan-faults")) {
        fs::create_directories(path_);
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

bool ping_answered(std::uint16_t port) {
    const auto reply = testing::http_request(port, "GET", "/api/ping");
    return reply.status == 200 && reply.body == "pong";
}

testing::HttpReply post_generate(std::uint16_t port, std::string_view body) {
    return testing::http_request(port, "POST", "/api/generate",
                                 {{"Content-Type", "application/json"}}, body);
}

// The greeting over both endpoints, on a service that has its model.
void expect_greeting_served(std::uint16_t port) {
    StreamClient client(port, kPatience);
    ASSERT_TRUE(client.upgraded());
    ASSERT_TRUE(client.send_text(R"({"prompt":"hi"})"));
    EXPECT_EQ(client.read_answer(), kGreetingAnswer);
    const auto reply = post_generate(port, R"({"prompt":"hi","session_id":"http"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, record(std::string(scripted_model::kGreeting), true));
    EXPECT_TRUE(ping_answered(port));
}

void copy_prefix(const fs::path& from, const fs::path& to, std::uintmax_t size) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    std::ofstream(to, std::ios::binary).write(bytes.data(), in.gcount());
}

// The unprivileged user the service runs as where a file's mode must count:
// the tests run as root, which reads a file of mode 000 all the same.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

struct ModelFault {
    const char* name;
    std::function<void(const fs::path& model)> make;
    bool run_unprivileged = false;
};

std::vector<ModelFault> model_faults() {
    const auto full_size = fs::file_size(kScriptedModel);
    auto truncated_to = [](std::uintmax_t size) {
        return [size](const fs::path& model) { copy_prefix(kScriptedModel, model, size); };
    };
    return {
        {"zero-byte file", [](const fs::path& model) { std::ofstream(model, std::ios::binary); }},
        {"only the magic and version", truncated_to(8)},
        {"cut inside the metadata", truncated_to(4096)},
        {"cut inside the tensor data", truncated_to(full_size / 2)},
        {"cut one byte short", truncated_to(full_size - 1)},
        {"a directory", [](const fs::path& model) { fs::create_directory(model); }},
        {"unreadable (mode 000)",
         [](const fs::path& model) {
             fs::copy_file(kScriptedModel, model);
             fs::permissions(model, fs::perms::none);
         },
         true},
    };
}

// Each fault fails every request with "Failed to load model file" (the
// WebSocket report, the 503 of generate), while the ping route goes on
// answering; once a good file is put in place the next request loads it,
// without a restart.
TEST(ReliabilityFaults, ModelFilesThatCannotBeLoaded) {
    for (const ModelFault& fault : model_faults()) {
        SCOPED_TRACE(fault.name);
        ScratchDirectory scratch;
        const fs::path model = scratch.path() / "model.gguf";
        fault.make(model);

        ServiceProcess::Options options{.arguments = {"--model", model.string()}};
        if (fault.run_unprivileged) {
            options.in_child_before_exec = [] {
                if (::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) ::_exit(125);
            };
        }
        ServiceProcess service(std::move(options));

        const std::string expected = record(report("Failed to load model file"), true);
        StreamClient client(service.port(), kPatience);
        ASSERT_TRUE(client.upgraded());
        for (int attempt = 0; attempt < 2; ++attempt) {
            ASSERT_TRUE(client.send_text(R"({"prompt":"hi"})"));
            EXPECT_EQ(client.read_answer(), std::vector<std::string>{expected});
        }
        const auto reply = post_generate(service.port(), R"({"prompt":"hi"})");
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, expected);
        EXPECT_TRUE(ping_answered(service.port()));
        EXPECT_FALSE(service.wait_for_exit(0ms)) << service.standard_error();

        // The good file, readable by whoever the service runs as.
        std::error_code ignored;
        fs::remove_all(model, ignored);
        fs::copy_file(kScriptedModel, model);
        fs::permissions(model, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
        ASSERT_TRUE(client.send_text(R"({"prompt":"hi"})"));
        EXPECT_EQ(client.read_answer(), kGreetingAnswer);
    }
}

// Turns the activity log's fixed path into a directory for the life of the
// object, keeping whatever file was there aside, and puts it back afterwards.
class LogPathIsADirectory {
  public:
    LogPathIsADirectory() {
        std::error_code error;
        if (fs::is_directory(kLogFile)) fs::remove(kLogFile, error);  // left by a killed run
        if (fs::exists(kLogFile)) fs::rename(kLogFile, kept_aside_);
        fs::create_directory(kLogFile);
    }
    ~LogPathIsADirectory() {
        std::error_code ignored;
        fs::remove_all(kLogFile, ignored);
        if (fs::exists(kept_aside_)) fs::rename(kept_aside_, kLogFile, ignored);
    }

  private:
    fs::path kept_aside_ = fs::path(kLogFile).concat("." + unique_name("kept"));
};

TEST(ReliabilityFaults, LogFilePathThatIsADirectoryLeavesStandardOutput) {
    ServiceProcess::Options options{.arguments = {"--model", kScriptedModel.string()}};
    {
        LogPathIsADirectory directory;
        ServiceProcess service(std::move(options));
        expect_greeting_served(service.port());
        const std::string output = service.standard_output();
        EXPECT_NE(output.find("[INFO] Production server listening on http://127.0.0.1:" +
                              std::to_string(service.port()) + "\n"),
                  std::string::npos);
        EXPECT_TRUE(service.wait_for_output_count("[INFO] Inference complete.\n", 2));
        EXPECT_TRUE(fs::is_directory(kLogFile));
        EXPECT_TRUE(fs::is_empty(kLogFile));
    }
    EXPECT_FALSE(fs::is_directory(kLogFile));
}

// The activity log's file lines of the service listening on `port`.
bool log_file_names_port(std::uint16_t port) {
    return testing::wait_for_file_text(
        kLogFile,
        "] [INFO] Production server listening on http://127.0.0.1:" + std::to_string(port) + "\n");
}

TEST(ReliabilityFaults, ClosedStandardOutput) {
    ServiceProcess service({.arguments = {"--model", kScriptedModel.string()},
                            .in_child_before_exec = [] { ::close(STDOUT_FILENO); }});
    expect_greeting_served(service.port());
    // The file half of the log goes on as usual.
    EXPECT_TRUE(log_file_names_port(service.port()));
    EXPECT_FALSE(service.wait_for_exit(0ms)) << service.standard_error();
}

TEST(ReliabilityFaults, StandardOutputPipeWhoseReaderIsGone) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const int write_end = pipe_ends[1];
    ServiceProcess service(
        {.arguments = {"--model", kScriptedModel.string()}, .in_child_before_exec = [write_end] {
             if (::dup2(write_end, STDOUT_FILENO) < 0) ::_exit(125);
         }});
    // With both of the test's ends closed nobody reads the pipe any more:
    // every later write of the service fails with EPIPE.
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    expect_greeting_served(service.port());
    EXPECT_TRUE(log_file_names_port(service.port()));
    EXPECT_FALSE(service.wait_for_exit(0ms)) << service.standard_error();
}

}  // namespace
}  // namespace kestrovan
