// Bounded reads: late heads and bodies get 408, idle connections close, WebSockets and long answers
// stay.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "engine/slot_store.h"
#include "http/read_deadline.h"
#include "support/in_process_server.h"
#include "support/raw_connection.h"
#include "support/stream_client.h"
#include "support/test_engine.h"
#include "support/websocket_frames.h"
#include "test_model/scripted_model.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

// Every bound short, so that the tests wait for fractions of a second.
constexpr std::chrono::milliseconds kBound = 200ms;
const HttpTimeouts kShortBounds{kBound, kBound, kBound};

// A slow client sends a byte at a time with this pause, well within one
// bound: only the time since the head (or body) began can end it.
constexpr std::chrono::milliseconds kDripPause = kBound / 4;

// Enough bytes to drip for a hundred bounds: a server that measured the
// pause between bytes instead of the whole would still be waiting.
const std::string kEndlessValue(400, 'a');

const std::string kHeadTimedOut = "Timed out waiting for the request head";
const std::string kBodyTimedOut = "Failed to buffer the request body: timed out";

std::string generate_head(std::size_t content_length) {
    return "POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
           "application/json\r\nContent-Length: " +
           std::to_string(content_length) + "\r\n\r\n";
}

class ReadTimeoutsTest : public ::testing::Test {
  protected:
    testing::InProcessServer server_{testing::make_test_engine(), OriginPolicy(), kShortBounds};
};

// Sends `drip` a byte at a time while the server says nothing. True when the
// server answered or closed before the bytes ran out.
bool drip_until_the_server_speaks(testing::RawConnection& connection, std::string_view drip) {
    for (const char byte : drip) {
        if (!connection.stays_quiet(kDripPause)) return true;
        if (!connection.send(std::string_view(&byte, 1))) return true;
    }
    return drip.empty();
}

// A request that has begun and does not come whole in time is answered 408
// and the connection closed, however steadily its bytes trickle in: the
// bound runs from the first byte of the head, and again from the end of the
// head for the body.
TEST_F(ReadTimeoutsTest, AnswersARequestThatDoesNotArriveInTimeWith408) {
    const struct {
        const char* name;
        std::string sent_at_once;
        bool first_answered;  // sent_at_once holds a whole request before the slow one
        std::string dripped;
        const std::string& text;
    } cases[] = {
        {"head a byte at a time", "", false,
         "GET /api/ping HTTP/1.1\r\nHost: x\r\nX-Slow: " + kEndlessValue, kHeadTimedOut},
        {"upgrade request a byte at a time", "", false,
         "GET /api/stream HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nX-Slow: " +
             kEndlessValue,
         kHeadTimedOut},
        {"head begun, then silence", "GET /api/ping HTTP/1.1\r\nHo", false, "", kHeadTimedOut},
        {"second head on a kept-alive connection, begun with the first",
         "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\nGET /api/pi", true, "", kHeadTimedOut},
        {"body a byte at a time", generate_head(1000), false, R"({"prompt":")" + kEndlessValue,
         kBodyTimedOut},
        {"part of the body, then silence", generate_head(100) + R"({"prompt":)", false, "",
         kBodyTimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RawConnection connection(server_.port());
        ASSERT_TRUE(connection.send(c.sent_at_once));
        if (c.first_answered) {
            const auto first = connection.read_response();
            ASSERT_TRUE(first);
            EXPECT_EQ(first->body(), "pong");
        }
        EXPECT_TRUE(drip_until_the_server_speaks(connection, c.dripped))
            << "the bytes ran out before the server gave up on them";
        const auto response = connection.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 408);
        EXPECT_EQ(response->body(), c.text);
        EXPECT_EQ((*response)["content-type"], "text/plain; charset=utf-8");
        EXPECT_EQ((*response)["connection"], "close");
        EXPECT_TRUE(connection.wait_for_close());
    }
}

// A connection without a byte of a next request is closed without an answer,
// whether it never sent anything or is kept alive after an answer.
TEST_F(ReadTimeoutsTest, ClosesAnIdleConnectionWithoutAWord) {
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"nothing ever sent", ""},
        {"kept alive after an answer", "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RawConnection connection(server_.port());
        if (!c.request.empty()) {
            ASSERT_TRUE(connection.send(c.request));
            const auto response = connection.read_response();
            ASSERT_TRUE(response);
            EXPECT_TRUE(response->keep_alive());
        }
        std::string received;
        EXPECT_TRUE(connection.wait_for_close(&received));
        EXPECT_EQ(received, "");
    }
}

// An editor keeps its WebSocket open and silent for hours; only the upgrade
// request is bounded.
TEST_F(ReadTimeoutsTest, LeavesAnIdleWebSocketOpen) {
    testing::RawConnection connection(server_.port());
    ASSERT_TRUE(connection.send(testing::upgrade_request()));
    const auto upgrade = connection.read_response();
    ASSERT_TRUE(upgrade);
    ASSERT_EQ(upgrade->result_int(), 101);

    EXPECT_TRUE(connection.stays_quiet(5 * kBound));
    ASSERT_TRUE(connection.send(testing::client_frame(testing::kPing, "still there?")));
    const auto pong = testing::read_server_frame(connection);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, testing::kPong);
    EXPECT_EQ(pong->payload, "still there?");
}

// Pauses between requests and between the pieces of a head are fine while
// each wait stays within its bound, however long the connection lives.
TEST(ReadTimeouts, ServesAClientThatPausesWithinTheBounds) {
    constexpr std::chrono::milliseconds kLongerBound = 2s;
    testing::InProcessServer server(testing::make_test_engine(), OriginPolicy(),
                                    HttpTimeouts{kLongerBound, kLongerBound, kLongerBound});
    testing::RawConnection connection(server.port());
    const std::string request = "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n";
    // Five pauses of a fifth of the bound: together longer than any bound.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(connection.stays_quiet(kLongerBound / 5));
        ASSERT_TRUE(connection.send(request.substr(0, 10)));
        ASSERT_TRUE(connection.stays_quiet(kLongerBound / 5));
        ASSERT_TRUE(connection.send(request.substr(10)));
        const auto response = connection.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body(), "pong");
    }
}

// The bounds cover reading the request, not producing its answer: a
// generation that has to wait for the only slot is answered however long
// the wait, and its client is not cut off meanwhile.
TEST(ReadTimeouts, DoesNotCutAGenerationThatOutlastsTheBounds) {
    const std::string model =
        std::string(KESTROVAN_TEST_MODEL_DIR) + "/" + scripted_model::kFileName;
    WarmLimits one_slot = default_warm_limits();
    one_slot.slots = 1;
    testing::InProcessServer server(testing::make_test_engine(model, one_slot), OriginPolicy(),
                                    kShortBounds);

    // An endless answer holds the slot until its client leaves.
    auto holder = std::make_unique<testing::StreamClient>(server.port());
    ASSERT_TRUE(holder->upgraded());
    ASSERT_TRUE(holder->send_text(R"({"prompt":"loop"})"));
    const auto first_piece = holder->next_frame();
    ASSERT_TRUE(first_piece);
    ASSERT_EQ(first_piece->opcode, testing::kText);

    testing::RawConnection waiting(server.port());
    const std::string body = R"({"prompt":"hi"})";
    ASSERT_TRUE(waiting.send(generate_head(body.size()) + body));
    EXPECT_TRUE(waiting.stays_quiet(5 * kBound)) << "cut off while its answer was on its way";

    holder.reset();
    const auto response = waiting.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_EQ(response->body(), R"({"token":" Hello, world!","done":true})");
}

}  // namespace
}  // namespace kestrovan
