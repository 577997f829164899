// The origin policy of the real service: other sites refused, local pages served, the variable.
#include <gtest/gtest.h>

#include <string>

#include "support/raw_connection.h"
#include "support/service_process.h"
#include "support/websocket_frames.h"
#include "test_model/scripted_model.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;
using testing::ServiceProcess;

const std::string kScriptedModel =
    std::string(KESTROVAN_TEST_MODEL_DIR) + "/" + scripted_model::kFileName;
// Compared for equality with the body of the refused upgrade and of the refused POSTs, so a change
// to the service's wording, even in punctuation, has to be repeated here.
const std::string kRefusedText =
    "Origin not allowed; to allow it, add it to KESTROVAN_ALLOWED_ORIGINS";

// The upgrade request a browser sends for `new WebSocket("ws://127.0.0.1:PORT/api/stream")`
// from a page of `origin`.
std::string browser_upgrade(std::uint16_t port, const std::string& origin) {
    // The key near the end is fixed because the first test compares the accept value computed from
    // it. With another key the service would answer with another value, and that expectation would
    // have to be recomputed.
    return "GET /api/stream HTTP/1.1\r\n"
           "Host: 127.0.0.1:" +
           std::to_string(port) +
           "\r\n"
           "Connection: Upgrade\r\n"
           "Pragma: no-cache\r\n"
           "Cache-Control: no-cache\r\n"
           "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/120.0.0.0 Safari/537.36\r\n"
           "Upgrade: websocket\r\n"
           "Origin: " +
           origin +
           "\r\n"
           "Sec-WebSocket-Version: 13\r\n"
           "Accept-Encoding: gzip, deflate, br\r\n"
           "Accept-Language: en-US,en;q=0.9\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n";
}

// The origin goes into the header as given, so the same request serves for refused and allowed
// pages. The body is built first because Content-Length is taken from its size.
std::string generate_request(const std::string& origin) {
    const std::string body = R"({"prompt":"hi","session_id":"1"})";
    return "POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

TEST(OriginPolicyService, RefusesABrowserUpgradeFromAnotherSiteBeforeAnyFrame) {
    ServiceProcess service({.arguments = {"--model", kScriptedModel}});

    testing::RawConnection refused(service.port());
    ASSERT_TRUE(refused.send(browser_upgrade(service.port(), "https://evil.example")));
    const auto answer = refused.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 403);
    EXPECT_EQ(answer->body(), kRefusedText);
    // A completed WebSocket handshake must carry an accept header, so its absence, along with the
    // 403, shows that the connection stayed plain HTTP.
    EXPECT_EQ(answer->count("access-control-allow-origin"), 0u);
    EXPECT_EQ(answer->count("sec-websocket-accept"), 0u);
    // Nothing but that answer comes: no 101, no frame.
    refused.shutdown_send();
    // The answer has already been read, so this collects only bytes that came after it. Ending the
    // sending side first tells the service that no further request will come on this connection.
    std::string after;
    EXPECT_TRUE(refused.wait_for_close(&after));
    EXPECT_EQ(after, "");
    ASSERT_TRUE(service.wait_for_output(
        "[INFO] Refused request from origin \"https://evil.example\": not an allowed origin\n"));

    // The same upgrade from a page the user serves on this machine.
    testing::RawConnection local(service.port());
    ASSERT_TRUE(local.send(browser_upgrade(service.port(), "http://localhost:5173")));
    const auto switched = local.read_response();
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->result_int(), 101);
    // This value follows from the fixed key in the upgrade request: the SHA-1 of the key joined to
    // the protocol's GUID, in Base64.
    EXPECT_EQ((*switched)["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ((*switched)["access-control-allow-origin"], "*");
    // The wait has to come before the comparison of positions below. If the line were not there
    // yet, both searches would return npos and the comparison would pass without proving anything.
    // With it there, equal first and last positions mean exactly one connection was logged.
    ASSERT_TRUE(service.wait_for_output("[INFO] New client connected\n"));
    // The refused upgrade never reached the session.
    EXPECT_EQ(service.standard_output().find("New client connected"),
              service.standard_output().rfind("New client connected"));
}

TEST(OriginPolicyService, RefusesAPostFromAnotherSiteWithoutStartingAJob) {
    ServiceProcess service({.arguments = {"--model", kScriptedModel}});
    // Browsers send "null" for pages with an opaque origin, such as sandboxed frames, so it must
    // be refused like a foreign site.
    for (const char* origin : {"https://evil.example", "null"}) {
        testing::RawConnection connection(service.port());
        ASSERT_TRUE(connection.send(generate_request(origin)));
        const auto answer = connection.read_response();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result_int(), 403);
        EXPECT_EQ(answer->body(), kRefusedText);
    }
    // Waiting for the line of the second refusal lets the log catch up with both requests before
    // it is searched for a started job. An earlier search could miss a line that was still on its
    // way.
    ASSERT_TRUE(service.wait_for_output("[INFO] Refused request from origin \"null\""));
    EXPECT_EQ(service.standard_output().find("Starting inference"), std::string::npos);

    // A local page's request is served as before.
    testing::RawConnection connection(service.port(), 120s);
    ASSERT_TRUE(connection.send(generate_request("http://127.0.0.1:8080")));
    const auto answer = connection.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_EQ(answer->body(), R"({"token":" Hello, world!","done":true})");
    EXPECT_EQ((*answer)["access-control-allow-origin"], "*");
}

TEST(OriginPolicyService, AllowsTheOriginsOfTheVariable) {
    // The spaces around the entries are deliberate: the expected log line lists both without them.
    // No model is given, since the cases stop at the upgrade and ask for no generation.
    ServiceProcess service(
        {.environment = {{"KESTROVAN_ALLOWED_ORIGINS",
                          " https://editor.example.com , https://*.dev.example.com:8443"}}});
    EXPECT_TRUE(service.wait_for_output(
        "[INFO] Origins allowed besides the defaults: \"https://editor.example.com\", "
        "\"https://*.dev.example.com:8443\"\n"))
        << service.standard_output();
    // The wildcard entry matches ide.dev.example.com, where "ide" fills the star, but not
    // dev.example.com, which has no label in its place, so that one gets 403. The vscode-webview
    // origin is not in the variable and still gets 101, which shows that the entries add to the
    // defaults instead of replacing them.
    struct Case {
        std::string origin;
        unsigned status;
    } cases[] = {
        {"https://editor.example.com", 101}, {"https://ide.dev.example.com:8443", 101},
        {"vscode-webview://1b2c3d4e", 101},  {"https://dev.example.com:8443", 403},
        {"https://evil.example", 403},
    };
    for (const auto& c : cases) {
        testing::RawConnection connection(service.port());
        ASSERT_TRUE(connection.send(browser_upgrade(service.port(), c.origin)));
        const auto answer = connection.read_response();
        ASSERT_TRUE(answer) << c.origin;
        EXPECT_EQ(answer->result_int(), c.status) << c.origin;
    }
}

TEST(OriginPolicyService, AnEmptyVariableMeansTheDefaults) {
    ServiceProcess service({.environment = {{"KESTROVAN_ALLOWED_ORIGINS", ""}}});
    EXPECT_EQ(service.standard_output().find("Origins allowed"), std::string::npos);
    // A bracketed IPv6 loopback origin with a port counts as local under the defaults, so the
    // empty variable has not turned them off.
    const auto reply = testing::http_request(service.port(), "GET", "/api/ping",
                                             {{"origin", "http://[::1]:3000"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "pong");
}

TEST(OriginPolicyService, AnUnparsableEntryStopsTheStartWithAClearMessage) {
    // In the first value the entry before the comma is valid, yet the start must fail: one bad
    // entry rejects the whole list, and the message quotes only the bad one.
    struct Case {
        std::string value;
        std::string error;
    } cases[] = {
        {"https://ok.example,editor.example.com",
         "Error: KESTROVAN_ALLOWED_ORIGINS: \"editor.example.com\" is not an origin: expected "
         "scheme://host[:port], as in https://editor.example.com\n"},
        {"null",
         "Error: KESTROVAN_ALLOWED_ORIGINS: \"null\" cannot be allowed: a sandboxed frame of any "
         "web site sends it\n"},
        {"https://*",
         "Error: KESTROVAN_ALLOWED_ORIGINS: \"https://*\" is not an origin: a wildcard can only "
         "stand for the first labels of a domain name, as in https://*.example.com\n"},
    };
    for (const auto& c : cases) {
        // The service is expected to exit without ever listening, so the constructor must not wait
        // for it to do so.
        ServiceProcess service({.environment = {{"KESTROVAN_ALLOWED_ORIGINS", c.value}},
                                .wait_until_listening = false});
        // The exit is awaited before standard error is read, so the text is complete. It is then
        // compared as a whole, which means any extra output there fails the test too.
        EXPECT_EQ(service.wait_for_exit(20s), 1) << c.value;
        EXPECT_EQ(service.standard_error(), c.error);
        EXPECT_EQ(service.standard_output().find("Production server listening"), std::string::npos)
            << service.standard_output();
        EXPECT_FALSE(service.accepts_connections());
    }
}

}  // namespace
}  // namespace kestrovan
