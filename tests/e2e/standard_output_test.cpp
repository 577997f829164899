// A standard output nobody reads, as from an editor that starts the service
// with piped output and never reads it: clients are answered all the same,
// and once the pipe is read it holds whole lines and one line on what was
// dropped, while the log file has every line. The same for standard error,
// where llama.cpp's messages go.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/expected_records.h"
#include "support/service_process.h"
#include "support/small_pipe.h"
#include "support/stream_client.h"
#include "test_model/scripted_model.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kGreetingAnswer;
using testing::record;
using testing::ServiceProcess;
using testing::StreamClient;

const fs::path kScriptedModel = fs::path(KESTROVAN_TEST_MODEL_DIR) / scripted_model::kFileName;
constexpr const char* kLogFile = "/tmp/kestrovan-backend.log";
constexpr std::chrono::milliseconds kPatience = 120s;

// Text messages that are not requests: each is only logged, as "Received
// message: " and its first 50 characters, by the thread serving the
// connection. This many lines (76 bytes each on standard output) are more
// than the service buffers for standard output (1 MiB).
constexpr int kFloodMessages = 16000;

// The flood's message `index`: 50 characters, unique to this run.
std::string flood_message(const std::string& tag, int index) {
    char number[8];
    std::snprintf(number, sizeof number, "%05d", index);
    std::string text = tag + " " + number + " ";
    text.resize(50, '.');
    return text;
}

// Whether `line` is whole: the pieces echoed before it (the script's), then
// at most one log line, whose message is one the service writes.
bool is_whole_line(std::string_view line) {
    static const std::vector<std::string_view> pieces = {" loop", " Hello", ",", " world", "!"};
    static const std::vector<std::string_view> messages = {
        "Target Model Path: \"",
        "Production server listening on http://127.0.0.1:",
        "New client connected",
        "Received message: ",
        "Starting inference for prompt length: ",
        "Found model at: \"",
        "Initializing context with ",
        "Decoding history (",
        "Starting token generation...",
        "End of generation token reached.",
        "Client disconnected during generation.",
        "Inference complete.",
        "Standard output was not read; ",
    };
    for (bool matched = true; matched && !line.empty();) {
        matched = false;
        for (auto piece : pieces) {
            if (line.starts_with(piece)) {
                line.remove_prefix(piece.size());
                matched = true;
                break;
            }
        }
    }
    if (line.empty()) return true;
    if (!line.starts_with("[INFO] ")) return false;
    line.remove_prefix(7);
    if (line.find("[INFO]") != std::string_view::npos) return false;
    for (auto message : messages)
        if (line.starts_with(message)) return true;
    return false;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(StandardOutputNobodyReads, ClientsAreAnsweredAndTheOutputSaysWhatWasDropped) {
    testing::SmallPipe pipe;
    ASSERT_EQ(pipe.capacity(), 4096);
    const int write_end = pipe.write_end();
    ServiceProcess service(
        {.arguments = {"--model", kScriptedModel.string()}, .in_child_before_exec = [write_end] {
             if (::dup2(write_end, STDOUT_FILENO) < 0) ::_exit(125);
         }});
    pipe.close_write_end();

    std::random_device random;
    const std::string tag = "flood-" + std::to_string(::getpid()) + "-" + std::to_string(random());
    StreamClient flooding(service.port(), kPatience);
    ASSERT_TRUE(flooding.upgraded());
    for (int i = 0; i < kFloodMessages; ++i) ASSERT_TRUE(flooding.send_text(flood_message(tag, i)));

    // Two sessions are answered while nobody reads: the flooding client's
    // request, served after its flood, and an endless answer on another
    // connection whose first thousand pieces alone would fill the pipe; its
    // client then leaves.
    ASSERT_TRUE(flooding.send_text(R"({"prompt":"hi","session_id":"after the flood"})"));
    {
        StreamClient endless(service.port(), kPatience);
        ASSERT_TRUE(endless.upgraded());
        ASSERT_TRUE(endless.send_text(R"({"prompt":"loop","session_id":"endless"})"));
        for (int i = 0; i < 1000; ++i) {
            const auto frame = endless.next_frame();
            ASSERT_TRUE(frame) << i;
            ASSERT_EQ(frame->payload, record(" loop", false));
        }
    }
    EXPECT_EQ(flooding.read_answer(), kGreetingAnswer);

    // Now the pipe is read: what was buffered, then the notice; and what is
    // logged from then on follows it.
    std::string received;
    ASSERT_TRUE(pipe.read_until(received, "bytes of output were dropped.\n"));
    StreamClient later(service.port(), kPatience);
    ASSERT_TRUE(later.upgraded());
    const std::string later_request = R"({"prompt":"hi","session_id":"later"})";
    ASSERT_TRUE(later.send_text(later_request));
    EXPECT_EQ(later.read_answer(), kGreetingAnswer);
    ASSERT_TRUE(pipe.read_until(received, "[INFO] Received message: " + later_request + "\n"));
    ASSERT_TRUE(pipe.read_until(received, "[INFO] Inference complete.\n",
                                received.find("session_id\":\"later\"")));

    ASSERT_EQ(occurrences(received, "bytes of output were dropped."), 1u)
        << received.substr(0, 500);
    const std::string notice_start = "[INFO] Standard output was not read; ";
    const auto notice = received.find(notice_start);
    ASSERT_NE(notice, std::string::npos);
    const std::uint64_t dropped = std::stoull(received.substr(notice + notice_start.size(), 20));

    // The flood's lines before the notice are whole and its first ones, in
    // order; the rest was dropped and counted, and with it the request sent
    // after the flood.
    std::istringstream lines(received);
    int flood_lines = 0;
    std::size_t at = 0;
    for (std::string line; std::getline(lines, line); at += line.size() + 1) {
        ASSERT_TRUE(is_whole_line(line)) << line.substr(0, 200);
        const auto flood = line.find("[INFO] Received message: " + tag);
        if (flood == std::string::npos) continue;
        EXPECT_LT(at, notice);
        EXPECT_EQ(line.substr(flood),
                  "[INFO] Received message: " + flood_message(tag, flood_lines));
        ++flood_lines;
    }
    EXPECT_GT(flood_lines, 0);
    EXPECT_LT(flood_lines, kFloodMessages);
    EXPECT_GE(dropped,
              std::uint64_t{76} * static_cast<std::uint64_t>(kFloodMessages - flood_lines));
    EXPECT_EQ(received.find("session_id\":\"after the flood\""), std::string::npos);

    // The log file got every line of the flood. (Its lines are written by a
    // thread of their own, which is given the time it needs.)
    EXPECT_TRUE(testing::wait_for_file_text(kLogFile, "] [INFO] Received message: " + tag,
                                            kFloodMessages, kPatience));
}

// llama.cpp writes a few hundred lines to standard error when it loads the
// model and makes the context, far more than a pipe of one page holds; the
// context is made on the thread that decodes for every client.
TEST(StandardErrorNobodyReads, ClientsAreAnsweredAndTheMessagesComeOnceRead) {
    testing::SmallPipe pipe;
    ASSERT_EQ(pipe.capacity(), 4096);
    const int write_end = pipe.write_end();
    ServiceProcess service(
        {.arguments = {"--model", kScriptedModel.string()}, .in_child_before_exec = [write_end] {
             if (::dup2(write_end, STDERR_FILENO) < 0) ::_exit(125);
         }});
    pipe.close_write_end();

    for (const char* session : {"first", "second"}) {
        SCOPED_TRACE(session);
        StreamClient client(service.port(), kPatience);
        ASSERT_TRUE(client.upgraded());
        ASSERT_TRUE(
            client.send_text(std::string(R"({"prompt":"hi","session_id":")") + session + R"("})"));
        EXPECT_EQ(client.read_answer(), kGreetingAnswer);
    }
    std::string received;
    EXPECT_TRUE(pipe.read_until(received, "llama_context"));
}

// A start-up that fails (its port is taken) while standard output and
// standard error go to one pipe that is full and never read: both writers
// see the same pipe, and neither may block in a write, or the exit would
// wait for them for ever. The process ends with its status.
TEST(SharedFullPipe, AFailedStartUpStillEnds) {
    testing::SmallPipe pipe;
    ASSERT_EQ(pipe.capacity(), 4096);
    // Filled through a descriptor of our own: O_NONBLOCK on the pipe's write
    // end itself would be shared with the service.
    {
        const std::string path = "/proc/self/fd/" + std::to_string(pipe.write_end());
        const int filler = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(filler, 0);
        const std::string page(4096, 'x');
        while (::write(filler, page.data(), page.size()) > 0) {
        }
        const char byte = 'x';
        while (::write(filler, &byte, 1) > 0) {
        }
        ::close(filler);
    }
    ASSERT_EQ(::fcntl(pipe.write_end(), F_GETFL) & O_NONBLOCK, 0);
    // The port is taken by a listener of the test's own.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);

    const int write_end = pipe.write_end();
    ServiceProcess service({.port = std::to_string(ntohs(address.sin_port)),
                            .wait_until_listening = false,
                            .in_child_before_exec = [write_end] {
                                if (::dup2(write_end, STDOUT_FILENO) < 0) ::_exit(125);
                                if (::dup2(write_end, STDERR_FILENO) < 0) ::_exit(125);
                            }});
    pipe.close_write_end();
    // The patience only keeps a hanging process from stalling the test.
    EXPECT_EQ(service.wait_for_exit(kPatience), 1);
    ::close(taken);
}

// Standard input, output or error closed when the service starts: /dev/null
// takes each number, so that neither the log file nor a client's socket gets
// one of them (llama.cpp's messages go to descriptor 2, the log's lines to 1).
struct ClosedAtStart {
    const char* name;
    std::vector<int> closed;
};

std::ostream& operator<<(std::ostream& out, const ClosedAtStart& closed) {
    return out << closed.name;
}

class ClosedStandardDescriptors : public ::testing::TestWithParam<ClosedAtStart> {};

TEST_P(ClosedStandardDescriptors, AreHeldByTheNullDevice) {
    const std::vector<int> closed = GetParam().closed;
    ServiceProcess service({.arguments = {"--model", kScriptedModel.string()},
                            .wait_until_listening = false,
                            .in_child_before_exec = [closed] {
                                for (const int fd : closed) ::close(fd);
                            }});
    bool listening = false;
    for (int attempt = 0; attempt < 1200 && !listening; ++attempt) {
        listening = service.accepts_connections();
        if (!listening) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(listening);
    // A client is answered: the model is loaded and a context made, with
    // llama.cpp's messages on descriptor 2, and a socket is open meanwhile.
    {
        StreamClient client(service.port(), kPatience);
        ASSERT_TRUE(client.upgraded());
        ASSERT_TRUE(client.send_text(R"({"prompt":"hi"})"));
        EXPECT_EQ(client.read_answer(), kGreetingAnswer);
    }
    for (const int fd : closed) {
        SCOPED_TRACE(fd);
        std::error_code failed;
        const fs::path target = fs::read_symlink(
            "/proc/" + std::to_string(service.pid()) + "/fd/" + std::to_string(fd), failed);
        EXPECT_FALSE(failed) << failed.message();
        EXPECT_EQ(target, "/dev/null");
    }
}

INSTANTIATE_TEST_SUITE_P(Closed, ClosedStandardDescriptors,
                         ::testing::Values(ClosedAtStart{"standard_input", {0}},
                                           ClosedAtStart{"standard_error", {2}},
                                           ClosedAtStart{"all_three", {0, 1, 2}}),
                         [](const ::testing::TestParamInfo<ClosedAtStart>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace kestrovan
