// The route table: paths, methods, preflights and the cross-origin headers on every answer.
#include "host/routes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/activity_log.h"
#include "common/quoted_text.h"
#include "support/http_expectations.h"
#include "support/in_process_server.h"
#include "support/raw_connection.h"
#include "support/websocket_frames.h"
#include "test_model/scripted_model.h"

namespace kestrovan {
namespace {

using testing::cross_origin_headers;
using testing::ExpectedHeader;
using testing::with;

// A preflight's answer varies on three request headers. A refusal varies on the origin alone, as
// refusal_headers() shows.
const std::string kVary = "origin, access-control-request-method, access-control-request-headers";

// An entry with nullopt demands that the header be absent. Passing nullopt for allow therefore
// checks that an unknown path names no methods, while "POST" or "GET,HEAD" must match the path's
// own.
std::vector<ExpectedHeader> preflight_headers(std::optional<std::string> allow) {
    return {{"access-control-allow-origin", "*"},
            {"access-control-allow-methods", "*"},
            {"access-control-allow-headers", "*"},
            {"vary", kVary},
            {"allow", std::move(allow)},
            {"access-control-expose-headers", std::nullopt},
            {"access-control-allow-credentials", std::nullopt},
            {"access-control-max-age", std::nullopt},
            {"content-type", std::nullopt}};
}

// GoogleTest builds a new fixture for each TEST_F, so each test gets its own server, while the
// rows within one test share it.
class RoutesTest : public ::testing::Test {
  protected:
    testing::InProcessServer server_;
};

// Every answer of the route table and its fallbacks, as a client sees it.
TEST_F(RoutesTest, AnswersEachMethodAndPathAsTheTableSays) {
    struct Case {
        std::string request_line;
        // Either empty or whole header lines, each with its own CRLF, because the request is put
        // together by plain concatenation.
        std::string extra_headers;
        unsigned status;
        std::vector<ExpectedHeader> headers;
        std::string body;
    } cases[] = {
        // Preflights are answered by the cross-origin layer on any path,
        // whatever the request's other headers; known paths add "allow".
        {"OPTIONS /api/generate HTTP/1.1", "", 200, preflight_headers("POST"), ""},
        {"OPTIONS /api/stream HTTP/1.1",
         "Origin: http://localhost:5173\r\nAccess-Control-Request-Method: GET\r\n", 200,
         preflight_headers("GET,HEAD"), ""},
        {"OPTIONS /api/ping?x=1 HTTP/1.1", "", 200, preflight_headers("GET,HEAD"), ""},
        {"OPTIONS /nowhere HTTP/1.1", "", 200, preflight_headers(std::nullopt), ""},
        {"OPTIONS * HTTP/1.1", "", 200, preflight_headers(std::nullopt), ""},

        // Unknown paths: 404, empty, no content type, cross-origin headers.
        {"GET /nowhere HTTP/1.1", "", 404,
         with(cross_origin_headers(), {{"content-type", std::nullopt}, {"allow", std::nullopt}}),
         ""},
        {"GET /api/ping/ HTTP/1.1", "", 404, with(cross_origin_headers(), {{"content-type", {}}}),
         ""},
        {"GET /API/ping HTTP/1.1", "", 404, cross_origin_headers(), ""},
        {"GET /api HTTP/1.1", "", 404, cross_origin_headers(), ""},
        {"POST /nowhere HTTP/1.1", "Content-Type: application/json\r\n", 404,
         cross_origin_headers(), ""},

        // Wrong methods on known paths: 405 with the path's methods.
        {"GET /api/generate HTTP/1.1", "", 405,
         with(cross_origin_headers(), {{"allow", "POST"}, {"content-type", std::nullopt}}), ""},
        {"PUT /api/generate HTTP/1.1", "", 405, with(cross_origin_headers(), {{"allow", "POST"}}),
         ""},
        {"POST /api/stream HTTP/1.1", "", 405,
         with(cross_origin_headers(), {{"allow", "GET,HEAD"}, {"content-type", std::nullopt}}), ""},
        {"DELETE /api/ping HTTP/1.1", "", 405,
         with(cross_origin_headers(), {{"allow", "GET,HEAD"}}), ""},
        // Methods are case-sensitive: "get" is some other method.
        {"get /api/ping HTTP/1.1", "", 405, with(cross_origin_headers(), {{"allow", "GET,HEAD"}}),
         ""},
        {"post /api/generate HTTP/1.1", "Content-Type: application/json\r\n", 405,
         with(cross_origin_headers(), {{"allow", "POST"}}), ""},

        // The ping route ignores query, headers and body.
        {"GET /api/ping HTTP/1.1", "", 200,
         with(cross_origin_headers(),
              {{"content-type", "text/plain; charset=utf-8"}, {"allow", std::nullopt}}),
         "pong"},
        {"GET /api/ping?verbose=1&x HTTP/1.1", "Origin: http://localhost:5173\r\nX-Any: y\r\n", 200,
         with(cross_origin_headers(), {{"content-type", "text/plain; charset=utf-8"}}), "pong"},
        {"GET http://127.0.0.1/api/ping?x HTTP/1.1", "", 200,
         with(cross_origin_headers(), {{"content-type", "text/plain; charset=utf-8"}}), "pong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request_line);
        // The last CRLF is the blank line that ends the request head. Without it the server would
        // go on waiting for more headers.
        const auto response = testing::exchange_once(
            server_.port(), c.request_line + "\r\nHost: 127.0.0.1\r\n" + c.extra_headers + "\r\n");
        // The response is dereferenced below, so a missing one has to end the test here; the rows
        // after it are then not run.
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), c.status);
        testing::expect_headers(*response, c.headers);
        EXPECT_EQ(response->body(), c.body);
    }
}

// The POST fails for its method, not for its body: the GET below carries the same five bytes and
// gets its pong.
TEST_F(RoutesTest, PingIgnoresARequestBody) {
    const auto response = testing::exchange_once(server_.port(),
                                                 "POST /api/ping HTTP/1.1\r\nHost: x\r\n"
                                                 "Content-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 405);

    const auto get = testing::exchange_once(server_.port(),
                                            "GET /api/ping HTTP/1.1\r\nHost: x\r\n"
                                            "Content-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->result_int(), 200);
    EXPECT_EQ(get->body(), "pong");
}

// HEAD is answered like GET without a body: the headers (content-length of
// the full body included) and nothing else, which the next answer on the same
// connection proves.
TEST_F(RoutesTest, HeadGetsTheHeadersOfGetAndNoBody) {
    struct Case {
        std::string target;
        unsigned status;
        // The length of the body a GET would get: 4 for "pong", 0 for the empty 404.
        std::string content_length;
    } cases[] = {
        {"/api/ping", 200, "4"},
        // The upgrade check fails at its first step; the 405 text is left out.
        {"/api/stream", 405, "28"},
        {"/nowhere", 404, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        testing::RawConnection connection(server_.port());
        // Both requests go out in one write, so the answer to the GET follows directly on the
        // answer to the HEAD.
        ASSERT_TRUE(connection.send("HEAD " + c.target +
                                    " HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
        // The argument says that this answers a HEAD. Its content-length, 4 for the ping,
        // announces bytes that never come, and a reader that trusted it would take them from the
        // next answer. If the server did send "pong" here, the next read would find it where a
        // status line belongs.
        const auto head = connection.read_response(true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->result_int(), c.status);
        EXPECT_EQ((*head)["content-length"], c.content_length);
        testing::expect_headers(*head, cross_origin_headers());
        // The text is left out, but the header describing it must stay.
        if (c.status == 405) EXPECT_EQ((*head)["content-type"], "text/plain; charset=utf-8");

        const auto next = connection.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->result_int(), 200);
        EXPECT_EQ(next->body(), "pong");
    }
}

// ---- The origin policy in front of the routes ----

const std::string kScriptedModel =
    std::string(KESTROVAN_TEST_MODEL_DIR) + "/" + scripted_model::kFileName;
// Compared as the whole body of a refusal, and its size, 68 bytes, is the content-length expected
// for a refused HEAD.
const std::string kRefusedText =
    "Origin not allowed; to allow it, add it to KESTROVAN_ALLOWED_ORIGINS";
// The complete body, compared byte for byte, so the space before "Hello" and the order of the
// fields count.
const std::string kGreeting = R"({"token":" Hello, world!","done":true})";

// Every message log_info writes while it lives.
class LogLines {
  public:
    // The observer keeps a pointer to this object, so the object must stay in place for as long as
    // the observer is set.
    LogLines() {
        set_log_observer([this](std::string_view message) {
            // Server threads call the observer while the test thread may be reading lines().
            std::lock_guard lock(mutex_);
            // Stores a copy, since the view need not stay valid after the call.
            lines_.emplace_back(message);
        });
    }
    // Replaces the observer with an empty one, so that no later message is written through a
    // pointer to a destroyed object.
    ~LogLines() { set_log_observer({}); }
    // A copy would collect nothing, as the observer points at the first object, and destroying the
    // copy would remove the observer the first still needs.
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // Returns a copy made under the lock, so callers can loop over it while the server goes on
    // logging.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A 403 the page that caused it cannot read: no cross-origin header at all.
std::vector<ExpectedHeader> refusal_headers() {
    // The vary header keeps a cache from giving this refusal to another origin. With upgrade and
    // sec-websocket-accept absent as well, the same list serves for a refused WebSocket handshake.
    return {{"content-type", "text/plain; charset=utf-8"},
            {"vary", "origin"},
            {"access-control-allow-origin", std::nullopt},
            {"access-control-expose-headers", std::nullopt},
            {"access-control-allow-methods", std::nullopt},
            {"access-control-allow-headers", std::nullopt},
            {"allow", std::nullopt},
            {"upgrade", std::nullopt},
            {"sec-websocket-accept", std::nullopt}};
}

// The value goes in as it is, without escaping. An empty origin still yields a header, present but
// blank, which the table below expects to be malformed. Two results joined together make a request
// with two Origin fields.
std::string origin_line(std::string_view origin) {
    return "Origin: " + std::string(origin) + "\r\n";
}

// The session goes into the JSON unescaped, so it must hold no quote or backslash. origin_lines is
// empty or made of whole lines, each with its CRLF. Content-Length comes from the finished body:
// session "x" gives 32 bytes.
std::string generate_request(std::string_view origin_lines, const std::string& session) {
    const std::string body = R"({"prompt":"hi","session_id":")" + session + R"("})";
    return "POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(origin_lines) +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// What a browser asks before a cross-origin POST with a JSON body, since that content type is not
// one it may send without a preflight.
std::string preflight_request(std::string_view origin_lines) {
    return "OPTIONS /api/generate HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(origin_lines) +
           "Access-Control-Request-Method: POST\r\n"
           "Access-Control-Request-Headers: content-type\r\n\r\n";
}

// Each form of origin, as browsers and other clients send it.
struct OriginCase {
    // Sent exactly as written, letter case and trailing dots included.
    std::string origin;
    // Empty when allowed; else the reason in the log line.
    std::string refusal;
};

// These two texts must match the end of the service's log line, after the quoted origin and ": ".
const std::string kNotAllowed = "not an allowed origin";
const std::string kMalformed = "not a well-formed origin";

const OriginCase kOriginCases[] = {
    // Loopback names and addresses, any port, http and https.
    {"http://localhost", ""},
    {"http://localhost:5173", ""},
    {"https://localhost:8443", ""},
    {"http://LOCALHOST:3000", ""},
    {"HTTP://LocalHost", ""},
    {"http://localhost.:5173", ""},
    {"http://127.0.0.1", ""},
    {"http://127.0.0.1:7777", ""},
    {"https://127.0.0.1:443", ""},
    {"http://127.1.2.3:8080", ""},
    {"http://127.255.255.255", ""},
    {"http://127.0.0.1.:5173", ""},
    {"http://[::1]", ""},
    {"http://[::1]:5173", ""},
    {"https://[0:0:0:0:0:0:0:1]:8443", ""},
    // Editor web views and desktop shells.
    {"vscode-webview://1b2c3d4e5f6a7b8c9d0e", ""},
    {"vscode-file://vscode-app", ""},
    {"app://obsidian.md", ""},
    {"tauri://localhost", ""},

    // Any other site, and look-alikes of the loopback names.
    {"https://evil.example", kNotAllowed},
    {"http://example.com", kNotAllowed},
    {"https://EVIL.example.:443", kNotAllowed},
    {"http://127.0.0.1.evil.example", kNotAllowed},
    {"http://localhost.evil.example", kNotAllowed},
    {"http://localhost.evil.example:5173", kNotAllowed},
    {"http://evil.localhost:5173", kNotAllowed},
    {"http://evillocalhost", kNotAllowed},
    {"http://128.0.0.1", kNotAllowed},
    {"http://126.255.255.255", kNotAllowed},
    {"http://0.0.0.0:7777", kNotAllowed},
    {"http://192.168.1.20:5173", kNotAllowed},
    {"http://[::]", kNotAllowed},
    {"http://[::2]:5173", kNotAllowed},
    {"http://[fe80::1]", kNotAllowed},
    {"ws://localhost", kNotAllowed},
    {"file://localhost", kNotAllowed},
    {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", kNotAllowed},
    // A sandboxed frame of any site.
    {"null", kNotAllowed},
    // Not one origin.
    {"", kMalformed},
    {"localhost", kMalformed},
    {"http://localhost:5173/", kMalformed},
    {"http://localhost:", kMalformed},
    {"http://localhost:65536", kMalformed},
    {"http://user@localhost", kMalformed},
    {"http://localhost..", kMalformed},
    {"http://127.1", kMalformed},
    {"http://127.0.0.01", kMalformed},
    {"http://0x7f.0.0.1", kMalformed},
    {"http://2130706433", kMalformed},
    {"http://[::1]x", kMalformed},
    {"http://[::1%25lo]", kMalformed},
    {"http://[::1].evil.example", kMalformed},
    {"http://localhost:5173 https://evil.example", kMalformed},
    {"http://a\"b", kMalformed},
};

// Requests from allowed origins are answered exactly as requests without an
// Origin: the three routes and the preflight.
TEST(RoutesOrigin, AnAllowedOriginIsAnsweredAsWithoutOne) {
    LogLines log;  // outlives the server, whose threads write to it
    // Needs the scripted model, because the generate requests below must run a real job and return
    // its greeting.
    testing::InProcessServer server(testing::make_test_engine(kScriptedModel));
    // Numbers the sessions "origin-0", "origin-1" and so on, so no row continues the conversation
    // of an earlier one.
    int session = 0;
    for (const auto& c : kOriginCases) {
        if (!c.refusal.empty()) continue;
        SCOPED_TRACE(c.origin);
        const std::string header = origin_line(c.origin);

        const auto ping = testing::exchange_once(
            server.port(), "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header + "\r\n");
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->result_int(), 200);
        EXPECT_EQ(ping->body(), "pong");
        // The same headers as without an Origin, from the same helper that the route table test
        // uses.
        testing::expect_headers(*ping, cross_origin_headers());

        const auto generate = testing::exchange_once(
            server.port(), generate_request(header, "origin-" + std::to_string(session++)));
        ASSERT_TRUE(generate);
        EXPECT_EQ(generate->result_int(), 200);
        EXPECT_EQ(generate->body(), kGreeting);
        testing::expect_headers(*generate, cross_origin_headers());

        const auto preflight = testing::exchange_once(server.port(), preflight_request(header));
        ASSERT_TRUE(preflight);
        EXPECT_EQ(preflight->result_int(), 200);
        testing::expect_headers(*preflight, preflight_headers("POST"));

        // A connection of its own for each row: after the 101 it speaks WebSocket and can carry no
        // further HTTP request. It closes at the end of the loop body.
        testing::RawConnection stream(server.port());
        ASSERT_TRUE(stream.send(testing::upgrade_request(header)));
        const auto upgrade = stream.read_response();
        ASSERT_TRUE(upgrade);
        EXPECT_EQ(upgrade->result_int(), 101);
        testing::expect_headers(*upgrade, cross_origin_headers());
    }
    // The jobs run above may log lines of their own, so only the refusal prefix is ruled out, not
    // logging as a whole.
    for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("Refused")) << line;
}

// A refused origin gets a 403 on every route and on the preflight, one log
// line each, and nothing else: no upgrade, no job, no session, no model load.
TEST(RoutesOrigin, ARefusedOriginGets403AndNothingElseHappens) {
    // The test keeps its own pointer to the engine, to look at the sessions and the model once the
    // requests are done.
    const auto engine = testing::make_test_engine(kScriptedModel);
    LogLines log;  // outlives the server, whose threads write to it
    testing::InProcessServer server(engine);
    // Gains four lines for each refused origin: ping, generate, preflight and upgrade. Each answer
    // is read before the next request is sent, so the order is known.
    std::vector<std::string> expected_log;
    for (const auto& c : kOriginCases) {
        if (c.refusal.empty()) continue;
        SCOPED_TRACE(c.origin);
        const std::string header = origin_line(c.origin);
        const std::string line =
            "Refused request from origin " + quote_text(c.origin) + ": " + c.refusal;

        for (const std::string& request :
             {"GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header + "\r\n",
              generate_request(header, "default"), preflight_request(header)}) {
            const auto response = testing::exchange_once(server.port(), request);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->result_int(), 403);
            EXPECT_EQ(response->body(), kRefusedText);
            testing::expect_headers(*response, refusal_headers());
            expected_log.push_back(line);
        }

        // The upgrade is refused before any frame, and the connection stays
        // an HTTP connection: the next request on it is answered over HTTP.
        testing::RawConnection stream(server.port());
        ASSERT_TRUE(stream.send(testing::upgrade_request(header)));
        const auto upgrade = stream.read_response();
        ASSERT_TRUE(upgrade);
        EXPECT_EQ(upgrade->result_int(), 403);
        EXPECT_EQ(upgrade->body(), kRefusedText);
        testing::expect_headers(*upgrade, refusal_headers());
        expected_log.push_back(line);
        // Carries no Origin, so a 200 shows that the refusal applied to one request and not to the
        // connection.
        ASSERT_TRUE(stream.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const auto next = stream.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->result_int(), 200);
        EXPECT_EQ(next->body(), "pong");
    }
    // Comparing the whole list also rules out extra lines, such as one from a job that should not
    // have run.
    EXPECT_EQ(log.lines(), expected_log);
    // No job ever ran: no session history, no model loaded.
    EXPECT_TRUE(engine->sessions.histories.empty());
    // The model path is a usable one, as the greeting in the test above shows, so a null model
    // means that no job asked for it and not that loading failed.
    EXPECT_EQ(engine->model.model, nullptr);
}

TEST(RoutesOrigin, TheLogLineQuotesTheOrigin) {
    LogLines log;  // outlives the server, whose threads write to it
    testing::InProcessServer server;
    for (const char* origin : {"https://evil.example", "http://a\"b\\c"}) {
        const auto response = testing::exchange_once(
            server.port(), "GET /api/ping HTTP/1.1\r\nHost: x\r\n" + origin_line(origin) + "\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 403);
    }
    // Spelled out in full and not built with quote_text, so a change in the quoting itself shows
    // up here. The table test above would follow such a change without failing.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  R"(Refused request from origin "https://evil.example": not an allowed origin)",
                  R"(Refused request from origin "http://a\"b\\c": not a well-formed origin)"}));
}

// Refused before the route: on unknown paths, with wrong methods, for HEAD
// (the 403's headers without its body), and with more than one Origin field.
TEST(RoutesOrigin, TheRefusalComesBeforeEveryRouteAndFallback) {
    LogLines log;  // outlives the server, whose threads write to it
    testing::InProcessServer server;
    const std::string evil = origin_line("https://evil.example");
    // Without the Origin these would get a 404, a 405 or a preflight's 200. A 403 for all six
    // shows that the origin is judged first.
    for (const std::string& request_line :
         {"GET /nowhere HTTP/1.1", "DELETE /api/ping HTTP/1.1", "GET /api/generate HTTP/1.1",
          "POST /api/stream HTTP/1.1", "OPTIONS * HTTP/1.1", "OPTIONS /nowhere HTTP/1.1"}) {
        SCOPED_TRACE(request_line);
        const auto response =
            testing::exchange_once(server.port(), request_line + "\r\nHost: x\r\n" + evil + "\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 403);
        testing::expect_headers(*response, refusal_headers());
    }

    // The last argument tells the reader to expect no body, although content-length announces one.
    const auto head = testing::exchange_once(
        server.port(), "HEAD /api/ping HTTP/1.1\r\nHost: x\r\n" + evil + "\r\n", true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->result_int(), 403);
    EXPECT_EQ((*head)["content-length"], std::to_string(kRefusedText.size()));
    EXPECT_EQ(head->body(), "");

    // Two Origin fields, even two allowed ones, are refused.
    for (const std::string& fields :
         {origin_line("http://localhost:5173") + origin_line("http://localhost:5173"),
          origin_line("http://localhost:5173") + evil}) {
        // In the first round both fields hold an origin that is allowed on its own, so only their
        // number can be the reason for the 403.
        const auto twice = testing::exchange_once(
            server.port(), "GET /api/ping HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
        ASSERT_TRUE(twice);
        EXPECT_EQ(twice->result_int(), 403);
        testing::expect_headers(*twice, refusal_headers());
    }
    const auto lines = log.lines();
    // Six request lines, one HEAD and two requests with doubled fields make nine. Index 7 is thus
    // the first doubled request, whose log line quotes both values, separated by a comma. A
    // request added above shifts that index.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[7],
              R"(Refused request from origin "http://localhost:5173", "http://localhost:5173": )"
              "more than one Origin header");
}

// A long Origin value is cut in the log line, which stays short.
TEST(RoutesOrigin, ALongOriginIsCutInTheLog) {
    LogLines log;  // outlives the server, whose threads write to it
    testing::InProcessServer server;
    const std::string origin = "https://" + std::string(5000, 'a') + ".example";
    const auto response = testing::exchange_once(
        server.port(), "GET /api/ping HTTP/1.1\r\nHost: x\r\n" + origin_line(origin) + "\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 403);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "Refused request from origin " + quote_text(origin.substr(0, 200)) +
                                  "...: not an allowed origin");
}

// The user's own entries are allowed besides the defaults, on every route.
TEST(RoutesOrigin, TheUsersEntriesAreAllowedBesidesTheDefaults) {
    // Not const, so that the list can be moved into the policy below. The space after the comma is
    // not part of the second entry.
    auto patterns =
        parse_origin_patterns("https://editor.example.com, https://*.dev.example.com:8443");
    ASSERT_TRUE(std::holds_alternative<std::vector<OriginPattern>>(patterns));
    testing::InProcessServer server(
        testing::make_test_engine(kScriptedModel),
        OriginPolicy(std::get<std::vector<OriginPattern>>(std::move(patterns))));
    // An allowed origin gets 200 for the ping and 101 for the upgrade, a refused one 403 for both.
    // The wildcard needs a label in its place, so dev.example.com itself is refused, and
    // a.dev.example.com without a port means 443, not the 8443 of the entry. The scheme counts
    // too: http does not match an https entry.
    struct Case {
        const char* origin;
        unsigned ping_status;
        unsigned upgrade_status;
    } cases[] = {
        {"https://editor.example.com", 200, 101}, {"https://a.dev.example.com:8443", 200, 101},
        {"http://localhost:5173", 200, 101},      {"https://dev.example.com:8443", 403, 403},
        {"https://a.dev.example.com", 403, 403},  {"https://editor.example.com.evil", 403, 403},
        {"http://editor.example.com", 403, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        const std::string header = origin_line(c.origin);
        const auto ping = testing::exchange_once(
            server.port(), "GET /api/ping HTTP/1.1\r\nHost: x\r\n" + header + "\r\n");
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->result_int(), c.ping_status);
        // The upgrade is tried even where the ping was refused, to show that both routes apply the
        // same policy.
        testing::RawConnection stream(server.port());
        ASSERT_TRUE(stream.send(testing::upgrade_request(header)));
        const auto upgrade = stream.read_response();
        ASSERT_TRUE(upgrade);
        EXPECT_EQ(upgrade->result_int(), c.upgrade_status);
    }
    // Completes the three routes: an origin allowed only by the user's entry can also run a job
    // and read its answer.
    const auto generate = testing::exchange_once(
        server.port(), generate_request(origin_line("https://editor.example.com"), "x"));
    ASSERT_TRUE(generate);
    EXPECT_EQ(generate->result_int(), 200);
    EXPECT_EQ(generate->body(), kGreeting);
}

// The path ends at the first "?", so a route name inside the query has no effect. A full URL is
// matched by its path, and one without a path matches nothing. A fragment is not cut off:
// "/api/ping#x" is a different path.
TEST(FindRoute, MatchesThePathExactlyAndIgnoresTheQuery) {
    struct Case {
        const char* target;
        // nullopt where no route matches; the server answers such paths with 404 unless the
        // request is a preflight.
        std::optional<Route> route;
    } cases[] = {
        {"/api/stream", Route::stream},
        {"/api/generate", Route::generate},
        {"/api/ping", Route::ping},
        {"/api/ping?", Route::ping},
        {"/api/ping?a=/api/stream", Route::ping},
        {"http://localhost:7777/api/generate?x", Route::generate},
        {"http://localhost:7777", std::nullopt},
        {"/api/ping/", std::nullopt},
        {"/api/ping#x", std::nullopt},
        {"/api//ping", std::nullopt},
        {"/api/Ping", std::nullopt},
        {"api/ping", std::nullopt},
        {"//api/ping", std::nullopt},
        {"", std::nullopt},
    };
    // Calls the lookup directly, without a server, so it can try targets such as "" and
    // "api/ping".
    for (const auto& c : cases) EXPECT_EQ(find_route(c.target), c.route) << c.target;
}

}  // namespace
}  // namespace kestrovan
