// The WebSocket upgrade: the accept value, the checks in order, the hand-over of the connection.
#include "http/websocket_upgrade.h"

#include <gtest/gtest.h>

#include <string>

#include "support/http_expectations.h"
#include "support/in_process_server.h"
#include "support/raw_connection.h"
#include "support/websocket_frames.h"

namespace kestrovan {
namespace {

using testing::cross_origin_headers;
using testing::ExpectedHeader;
using testing::with;

TEST(WebSocketAcceptValue, FollowsRfc6455) {
    // The worked example of RFC 6455 section 1.3.
    EXPECT_EQ(websocket_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Any key is taken as it is, whatever its length or form.
    EXPECT_EQ(websocket_accept_value(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
}

const std::string kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::vector<ExpectedHeader> switching_headers(std::string accept = kSampleAccept) {
    return with(cross_origin_headers(), {{"connection", "upgrade"},
                                         {"upgrade", "websocket"},
                                         {"sec-websocket-accept", std::move(accept)},
                                         {"sec-websocket-protocol", std::nullopt},
                                         {"sec-websocket-extensions", std::nullopt},
                                         {"content-length", std::nullopt},
                                         {"content-type", std::nullopt}});
}

std::vector<ExpectedHeader> rejection_headers() {
    return with(cross_origin_headers(), {{"content-type", "text/plain; charset=utf-8"},
                                         {"sec-websocket-accept", std::nullopt}});
}

const std::string kConnectionText = "Connection header did not include 'upgrade'";
const std::string kUpgradeText = "`Upgrade` header did not include 'websocket'";
const std::string kVersionText = "`Sec-WebSocket-Version` header did not include '13'";
const std::string kKeyText = "`Sec-WebSocket-Key` header missing";
const std::string kNoUpgradeStateText =
    "WebSocket request couldn't be upgraded since no upgrade state was present";

// The connection rule on its own: Beast's parser already refuses a value
// that is not a token list (a protocol 400), so bytes that are not UTF-8
// can only be shown on a head built in place.
TEST(CheckWebSocketUpgrade, WantsUpgradeSomewhereInAUtf8ConnectionValue) {
    struct Case {
        const char* connection;
        bool passes;
    } cases[] = {
        {"upgrade", true},          {"UPGRADE", true},   {"keep-alive, Upgrade", true},
        {"xupgradex", true},        {"up grade", false}, {"upgrade\xff", false},
        {"\xc3\xa9 upgrade", true}, {"", false},
    };
    for (const auto& c : cases) {
        HttpRequestHead head;
        head.method(boost::beast::http::verb::get);
        head.target("/api/stream");
        head.version(11);
        head.set(boost::beast::http::field::connection, c.connection);
        head.set(boost::beast::http::field::upgrade, "websocket");
        head.set(boost::beast::http::field::sec_websocket_version, "13");
        head.set(boost::beast::http::field::sec_websocket_key, "k");
        const auto checked = check_websocket_upgrade(head);
        if (c.passes) {
            EXPECT_TRUE(std::holds_alternative<WebSocketUpgrade>(checked)) << c.connection;
        } else {
            ASSERT_TRUE(std::holds_alternative<HttpResponse>(checked)) << c.connection;
            EXPECT_EQ(std::get<HttpResponse>(checked).body(), kConnectionText) << c.connection;
        }
    }
}

class WebSocketUpgradeTest : public ::testing::Test {
  protected:
    testing::InProcessServer server_;
};

// The six checks in order, the first failing one deciding; rows where Beast's
// own handshake would refuse but ours accepts are marked.
TEST_F(WebSocketUpgradeTest, ChecksTheUpgradeRequestInOrder) {
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
        std::string body;
        std::vector<ExpectedHeader> headers;
    } cases[] = {
        {"a list in connection and mixed case in upgrade",
         "GET /api/stream HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\n"
         "Upgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
             kSampleKey + "\r\n\r\n",
         101, "", switching_headers()},
        {"header names in any case",
         "GET /api/stream HTTP/1.1\r\nhost: x\r\ncONNECTION: UPGRADE\r\nuPgRaDe: websocket\r\n"
         "sec-websocket-version: 13\r\nSEC-WEBSOCKET-KEY: " +
             kSampleKey + "\r\n\r\n",
         101, "", switching_headers()},
        // Beast would refuse: no Host header.
        {"no host",
         "GET /api/stream HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
             kSampleKey + "\r\n\r\n",
         101, "", switching_headers()},
        // Beast would refuse: "upgrade" is only a substring, not a token.
        {"upgrade inside another word",
         "GET /api/stream HTTP/1.1\r\nConnection: xupgradex\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
             kSampleKey + "\r\n\r\n",
         101, "", switching_headers()},
        // Beast would refuse: a key longer than 24 characters.
        {"key of any form",
         "GET /api/stream HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: not a base64 key, and long too\r\n\r\n",
         101, "", switching_headers(websocket_accept_value("not a base64 key, and long too"))},
        {"subprotocols and deflate offered, neither chosen",
         testing::upgrade_request("Sec-WebSocket-Protocol: chat, superchat\r\n"
                                  "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
         101, "", switching_headers()},
        {"a second version value is not looked at",
         testing::upgrade_request("Sec-WebSocket-Version: 8\r\n"), 101, "", switching_headers()},

        // Without connection everything else may be wrong too: step 2 decides.
        {"no connection header",
         "GET /api/stream HTTP/1.0\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 8\r\n\r\n", 400,
         kConnectionText, rejection_headers()},
        {"connection without upgrade",
         "GET /api/stream HTTP/1.1\r\nConnection: keep-alive\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\n\r\n",
         400, kConnectionText, rejection_headers()},
        {"only the first connection value counts",
         "GET /api/stream HTTP/1.1\r\nConnection: keep-alive\r\nConnection: upgrade\r\n"
         "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\n\r\n",
         400, kConnectionText, rejection_headers()},
        {"upgrade list",
         testing::upgrade_request().replace(testing::upgrade_request().find("Upgrade: websocket"),
                                            18, "Upgrade: websocket, h2c"),
         400, kUpgradeText, rejection_headers()},
        {"no upgrade header",
         "GET /api/stream HTTP/1.1\r\nConnection: upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: k\r\n\r\n",
         400, kUpgradeText, rejection_headers()},
        {"only the first upgrade value counts",
         "GET /api/stream HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: h2c\r\n"
         "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\n\r\n",
         400, kUpgradeText, rejection_headers()},
        {"version 8",
         "GET /api/stream HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: " +
             kSampleKey + "\r\n\r\n",
         400, kVersionText, rejection_headers()},
        {"no version",
         "GET /api/stream HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", 400,
         kVersionText, rejection_headers()},
        {"no key",
         "GET /api/stream HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n",
         400, kKeyText, rejection_headers()},
        // HTTP/1.0 has no upgrade mechanism to hand the connection over.
        {"HTTP/1.0",
         "GET /api/stream HTTP/1.0\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
             kSampleKey + "\r\n\r\n",
         426, kNoUpgradeStateText, rejection_headers()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = testing::exchange_once(server_.port(), c.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), c.status);
        EXPECT_EQ(response->body(), c.body);
        testing::expect_headers(*response, c.headers);
    }
}

// After the 101 the connection speaks WebSocket: Beast answers a ping, and no
// second handshake answer of its own comes before the pong.
TEST_F(WebSocketUpgradeTest, HandsTheConnectionToAnOpenWebSocket) {
    testing::RawConnection connection(server_.port());
    ASSERT_TRUE(connection.send(testing::upgrade_request()));
    const auto response = connection.read_response();
    ASSERT_TRUE(response);
    ASSERT_EQ(response->result_int(), 101);

    // A text message that is not a request: the session answers it with nothing.
    ASSERT_TRUE(connection.send(testing::client_frame(testing::kText, "not a request")));
    ASSERT_TRUE(connection.send(testing::client_frame(testing::kPing, "are you there")));
    const auto pong = testing::read_server_frame(connection);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, testing::kPong);
    EXPECT_TRUE(pong->fin);
    EXPECT_FALSE(pong->masked);
    EXPECT_EQ(pong->payload, "are you there");

    // A close is answered with a close, then the connection ends.
    ASSERT_TRUE(
        connection.send(testing::client_frame(testing::kClose, std::string("\x03\xe8", 2))));
    const auto close = testing::read_server_frame(connection);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, testing::kClose);
    EXPECT_TRUE(connection.wait_for_close());
}

// Frames sent right behind the upgrade request, before the 101 arrived, were
// read with the request head; the WebSocket layer must get them first.
TEST_F(WebSocketUpgradeTest, GivesBytesReadPastTheRequestToTheWebSocket) {
    testing::RawConnection connection(server_.port());
    ASSERT_TRUE(connection.send(testing::upgrade_request() +
                                testing::client_frame(testing::kPing, "early") +
                                testing::client_frame(testing::kPing, "earlier?")));
    const auto response = connection.read_response();
    ASSERT_TRUE(response);
    ASSERT_EQ(response->result_int(), 101);
    for (const char* payload : {"early", "earlier?"}) {
        const auto pong = testing::read_server_frame(connection);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->opcode, testing::kPong);
        EXPECT_EQ(pong->payload, payload);
    }
}

}  // namespace
}  // namespace kestrovan
