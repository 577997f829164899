// The route table: paths, methods, preflights and the cross-origin headers on every answer.
#include "host/routes.h"

#include <gtest/gtest.h>

#include <string>

#include "support/http_expectations.h"
#include "support/in_process_server.h"
#include "support/raw_connection.h"

namespace kestrovan {
namespace {

using testing::cross_origin_headers;
using testing::ExpectedHeader;
using testing::with;

const std::string kVary = "origin, access-control-request-method, access-control-request-headers";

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

class RoutesTest : public ::testing::Test {
  protected:
    testing::InProcessServer server_;
};

// Every answer of the route table and its fallbacks, as a client sees it.
TEST_F(RoutesTest, AnswersEachMethodAndPathAsTheTableSays) {
    struct Case {
        std::string request_line;
        std::string extra_headers;
        unsigned status;
        std::vector<ExpectedHeader> headers;
        std::string body;
    } cases[] = {
        // Preflights are answered by the cross-origin layer on any path,
        // whatever the request's other headers; known paths add "allow".
        {"OPTIONS /api/generate HTTP/1.1", "", 200, preflight_headers("POST"), ""},
        {"OPTIONS /api/stream HTTP/1.1",
         "Origin: http://example.com\r\nAccess-Control-Request-Method: GET\r\n", 200,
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
        {"GET /api/ping?verbose=1&x HTTP/1.1", "Origin: http://example.com\r\nX-Any: y\r\n", 200,
         with(cross_origin_headers(), {{"content-type", "text/plain; charset=utf-8"}}), "pong"},
        {"GET http://127.0.0.1/api/ping?x HTTP/1.1", "", 200,
         with(cross_origin_headers(), {{"content-type", "text/plain; charset=utf-8"}}), "pong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request_line);
        const auto response = testing::exchange_once(
            server_.port(), c.request_line + "\r\nHost: 127.0.0.1\r\n" + c.extra_headers + "\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), c.status);
        testing::expect_headers(*response, c.headers);
        EXPECT_EQ(response->body(), c.body);
    }
}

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
        ASSERT_TRUE(connection.send("HEAD " + c.target +
                                    " HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto head = connection.read_response(true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->result_int(), c.status);
        EXPECT_EQ((*head)["content-length"], c.content_length);
        testing::expect_headers(*head, cross_origin_headers());
        if (c.status == 405) EXPECT_EQ((*head)["content-type"], "text/plain; charset=utf-8");

        const auto next = connection.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->result_int(), 200);
        EXPECT_EQ(next->body(), "pong");
    }
}

TEST(FindRoute, MatchesThePathExactlyAndIgnoresTheQuery) {
    struct Case {
        const char* target;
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
    for (const auto& c : cases) EXPECT_EQ(find_route(c.target), c.route) << c.target;
}

}  // namespace
}  // namespace kestrovan
