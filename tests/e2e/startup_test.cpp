// The service started as a process: its start-up lines, its port, its
// failures, and the ping route.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "engine/llama_backend.h"
#include "support/service_process.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::ServiceProcess;

// The path is fixed, so the file may already hold lines of earlier runs; a unique model path tells
// a test's own lines apart.
constexpr const char* kLogFile = "/tmp/kestrovan-backend.log";

// The process id separates test processes running side by side, and the random number separates
// calls within one process.
std::string unique_name(const std::string& stem) {
    std::random_device random;
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

TEST(Startup, LogsThePathThenTheAddressOnStandardOutputAndInTheFile) {
    // A model path that does not exist: start-up never opens the file.
    const std::string path = "/nonexistent/" + unique_name("model") + ".gguf";
    ServiceProcess service({.arguments = {"--model", path}});
    const std::string expected_first = "Target Model Path: \"" + path + "\"";
    const std::string expected_second =
        "Production server listening on http://127.0.0.1:" + std::to_string(service.port());

    // Both lines are written by the log's own threads, soon after they are logged.
    ASSERT_TRUE(service.wait_for_output(expected_second + "\n"));
    // Comparing the whole output, not searching it, also fails on an extra line or a swapped
    // order.
    EXPECT_EQ(service.standard_output(),
              "[INFO] " + expected_first + "\n[INFO] " + expected_second + "\n");

    ASSERT_TRUE(testing::wait_for_file_text(kLogFile, "] [INFO] " + expected_second + "\n"));
    const std::string log = testing::read_text_file(kLogFile);
    // Lines in the file carry a prefix that standard output lacks; matching from its closing
    // bracket keeps the test independent of what the prefix says.
    const auto first = log.find("] [INFO] " + expected_first + "\n");
    ASSERT_NE(first, std::string::npos);
    // The search starts at the first line's position, so a match proves the order as well as the
    // presence.
    EXPECT_NE(log.find("] [INFO] " + expected_second + "\n", first), std::string::npos);
}

TEST(Startup, QuotesThePathWithBackslashEscapes) {
    const std::string path = "odd \"dir\"\\" + unique_name("m") + "\t.gguf";
    ServiceProcess service({.arguments = {"--model", path}});
    std::string escaped;
    // Builds the expected text one character at a time: quotes and backslashes gain a backslash,
    // and a tab becomes the two characters \t. The start of the path, odd "dir"\, thus becomes odd
    // \"dir\"\\.
    for (char c : path) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c == '\t' ? std::string("\\t") : std::string(1, c);
    }
    EXPECT_TRUE(service.wait_for_output("[INFO] Target Model Path: \"" + escaped + "\"\n"))
        << service.standard_output();
}

// Probes by binding and closing again without listening. The answer holds only for that moment,
// and a bind failure of whatever cause counts as not free.
bool loopback_port_is_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Address reuse keeps connections of an earlier run that linger in TIME_WAIT from making the
    // port look taken.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

TEST(Startup, WithoutArgumentsOrPortUsesTheDefaultPathAndPort7777) {
    if (!loopback_port_is_free(7777)) GTEST_SKIP() << "port 7777 is in use on this machine";
    ServiceProcess service({.port = std::nullopt, .wait_until_listening = false});
    ASSERT_TRUE(service.wait_for_output("Production server listening"));
    EXPECT_EQ(service.standard_output(),
              "[INFO] Target Model Path: \"models/qwen2.5-coder-7b-instruct.gguf\"\n"
              "[INFO] Production server listening on http://127.0.0.1:7777\n");
    // The listening line is logged before the port is bound, so seeing it does not yet mean that a
    // request gets through. The ping is therefore retried every 20 ms until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (testing::raw_exchange(7777, "GET /api/ping HTTP/1.0\r\n\r\n", 2s).find("pong") ==
           std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nothing answers on 7777";
        std::this_thread::sleep_for(20ms);
    }
}

TEST(Startup, ASecondInstanceOnTheSamePortFailsAfterItsListeningLine) {
    ServiceProcess first({});
    ServiceProcess second({.port = std::to_string(first.port()), .wait_until_listening = false});
    // Waiting for the exit comes first, so the error text compared next is complete. 98 in that
    // text is Linux's EADDRINUSE.
    EXPECT_EQ(second.wait_for_exit(20s), 1);
    EXPECT_EQ(second.standard_error(), "Error: Address already in use (os error 98)\n");
    EXPECT_NE(
        second.standard_output().find("[INFO] Production server listening on http://127.0.0.1:" +
                                      std::to_string(first.port()) + "\n"),
        std::string::npos);
    // The failed start must leave the first instance serving.
    EXPECT_TRUE(first.accepts_connections());
}

TEST(Startup, PortZeroBindsASystemChosenPortWhileTheLogShowsZero) {
    ServiceProcess service({.port = "0", .wait_until_listening = false});
    ASSERT_TRUE(
        service.wait_for_output("[INFO] Production server listening on http://127.0.0.1:0\n"));
    // The process keeps running: binding succeeded.
    EXPECT_FALSE(service.wait_for_exit(300ms).has_value());
}

// Every listening socket of the process, from /proc: the service must listen
// on the loopback address only, never on all interfaces.
TEST(Startup, ListensOnTheLoopbackAddressOnly) {
    ServiceProcess service({});
    // This table covers the process's whole network namespace, so other programs' sockets may
    // appear too; the port filter below picks out the service's row.
    std::ifstream table("/proc/" + std::to_string(service.pid()) + "/net/tcp");
    std::string line;
    std::getline(table, line);  // heading
    char port_hex[8];
    // The table prints ports as four upper-case hex digits: 7777 would be 1E61.
    std::snprintf(port_hex, sizeof port_hex, "%04X", service.port());
    int listening = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // A local field looks like 0100007F:1E61, eight address digits and a colon, so the port
        // starts at index 9. Testing the state first also skips a row too short for substr.
        if (state != "0A" || local.substr(9) != port_hex) continue;  // 0A: LISTEN
        ++listening;
        // The address is printed as one 32-bit number in host byte order, so on a little-endian
        // machine the bytes 7F 00 00 01 read backwards.
        EXPECT_EQ(local.substr(0, 8), "0100007F") << line;  // 127.0.0.1
    }
    // Without this count the test would pass when no row matched at all.
    EXPECT_EQ(listening, 1);
    std::ifstream table6("/proc/" + std::to_string(service.pid()) + "/net/tcp6");
    std::getline(table6, line);
    // An IPv6 wildcard socket can accept IPv4 clients too, so the port must not appear here in any
    // state. If the table does not exist, the loop body never runs.
    while (std::getline(table6, line)) {
        EXPECT_EQ(line.find(std::string(":") + port_hex + " "), std::string::npos) << line;
    }
}

TEST(Startup, TheLogFileIsCreatedAgainAfterItWasDeleted) {
    // Removing a file that is not there is no error, so the test also works on a fresh machine.
    // The deletion must come before the service starts.
    fs::remove(kLogFile);
    const std::string path = unique_name("recreated") + ".gguf";
    ServiceProcess service({.arguments = {"--model", path}});
    EXPECT_TRUE(testing::wait_for_file_text(kLogFile, "Target Model Path: \"" + path + "\""));
}

TEST(Ping, AnswersPongWhateverTheQueryHeadersOrBody) {
    ServiceProcess service({});
    struct Case {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    } cases[] = {
        {"GET", "/api/ping", {}, ""},
        {"GET", "/api/ping?x=1&y", {{"accept", "application/json"}, {"x-anything", "1"}}, ""},
        {"GET", "/api/ping", {{"content-type", "application/json"}}, "{\"prompt\":5}"},
        {"GET", "/api/ping", {{"origin", "http://localhost:5173"}}, ""},
    };
    // One service answers all the cases in turn. Only the last sends an origin header, yet the
    // allow-origin header is expected on every reply.
    for (const auto& c : cases) {
        const HttpReply reply =
            testing::http_request(service.port(), c.method, c.target, c.headers, c.body);
        EXPECT_EQ(reply.status, 200) << c.target;
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.body, "pong");
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    }
    // Nothing of the ping route reaches the activity log.
    EXPECT_EQ(service.standard_output().find("ping"), std::string::npos);
}

TEST(LlamaBackendHandle, IsInitialisedOncePerProcessAndReleasedByTheLastHolder) {
    auto first = LlamaBackend::init();
    ASSERT_TRUE(first);
    auto refused = LlamaBackend::init();
    ASSERT_FALSE(refused);
    auto copy = first.value();
    // Empties the handle inside the first result, which leaves the copy as the only holder.
    first.value().reset();
    EXPECT_FALSE(LlamaBackend::init()) << "a copy of the handle still holds the backend";
    copy.reset();
    // The handle made here is a temporary, so the backend is released again when the check ends.
    EXPECT_TRUE(LlamaBackend::init()) << "the last holder released the backend";
}

}  // namespace
}  // namespace kestrovan
