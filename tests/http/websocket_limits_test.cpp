// The WebSocket limits: the largest message and frame, unmasked frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "http/frame_limit_stream.h"
#include "http/websocket_stream.h"
#include "support/in_process_server.h"
#include "support/raw_connection.h"
#include "support/websocket_frames.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;
using testing::kContinuation;
using testing::kPing;
using testing::kPong;
using testing::kText;

constexpr std::uint64_t kMiB = 1024 * 1024;
const testing::MaskKey kZeroMask{0, 0, 0, 0};  // masked frames whose payload reads as sent

class WebSocketLimitsTest : public ::testing::Test {
  protected:
    // An upgraded connection to the stream route.
    std::unique_ptr<testing::RawConnection> open_websocket() {
        auto connection = std::make_unique<testing::RawConnection>(server_.port());
        EXPECT_TRUE(connection->send(testing::upgrade_request()));
        const auto response = connection->read_response();
        EXPECT_TRUE(response && response->result_int() == 101);
        return connection;
    }

    // Sends `size` bytes of 'a' as the payload of an already sent header.
    static bool send_payload(testing::RawConnection& connection, std::uint64_t size) {
        const std::string chunk(kMiB, 'a');
        while (size > 0) {
            const std::uint64_t part = std::min<std::uint64_t>(size, chunk.size());
            if (!connection.send(std::string_view(chunk).substr(0, part))) return false;
            size -= part;
        }
        return true;
    }

    // The connection still works: a ping gets its pong.
    static void expect_alive(testing::RawConnection& connection) {
        ASSERT_TRUE(connection.send(testing::client_frame(kPing, "still there?")));
        const auto pong = testing::read_server_frame(connection);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->opcode, kPong);
        EXPECT_EQ(pong->payload, "still there?");
    }

    testing::InProcessServer server_;
};

// The header alone must end the connection: the payload is never sent, so a
// server that went on to read it would wait for ever (and the test would time
// out instead of seeing the connection close).
TEST_F(WebSocketLimitsTest, RefusesAFrameOverTheLimitFromItsHeader) {
    for (const bool fin : {true, false}) {
        SCOPED_TRACE(fin ? "single frame" : "first fragment");
        auto connection = open_websocket();
        ASSERT_TRUE(connection->send(testing::frame_header(kText, fin, 16 * kMiB + 1, kZeroMask)));
        EXPECT_TRUE(connection->wait_for_close());
    }
}

TEST_F(WebSocketLimitsTest, TakesAFrameOfExactlyTheLimit) {
    auto connection = open_websocket();
    ASSERT_TRUE(connection->send(testing::frame_header(kText, true, 16 * kMiB, kZeroMask)));
    ASSERT_TRUE(send_payload(*connection, 16 * kMiB));
    expect_alive(*connection);
}

// Four fragments of 16 MiB make the largest message; one byte more in a
// fifth fragment is refused.
TEST_F(WebSocketLimitsTest, LimitsAMessageAcrossItsFragments) {
    for (const std::uint64_t last : {std::uint64_t{0}, std::uint64_t{1}}) {
        SCOPED_TRACE(last == 0 ? "64 MiB" : "64 MiB and one byte");
        auto connection = open_websocket();
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(connection->send(testing::frame_header(i == 0 ? kText : kContinuation,
                                                               false, 16 * kMiB, kZeroMask)));
            ASSERT_TRUE(send_payload(*connection, 16 * kMiB));
        }
        connection->send(testing::frame_header(kContinuation, true, last, kZeroMask));
        connection->send(std::string(last, 'a'));
        if (last == 0) {
            expect_alive(*connection);
        } else {
            EXPECT_TRUE(connection->wait_for_close());
        }
    }
}

TEST_F(WebSocketLimitsTest, RefusesUnmaskedClientFrames) {
    auto connection = open_websocket();
    ASSERT_TRUE(
        connection->send(testing::client_frame(kText, R"({"prompt":"hi"})", true, std::nullopt)));
    EXPECT_TRUE(connection->wait_for_close());
}

// Header sizes: 2 bytes, +2 or +8 for the extended length, +4 for the mask.
std::string header_bytes(std::uint64_t payload, bool masked) {
    return testing::frame_header(
        kText, true, payload, masked ? std::optional<testing::MaskKey>(kZeroMask) : std::nullopt);
}

const unsigned char* bytes_of(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(FrameHeaderScanner, FindsEveryHeaderAndStopsAtOneOverTheLimit) {
    constexpr std::uint64_t kLimit = 1000;
    struct Case {
        const char* name;
        std::string stream;
        std::size_t passed;  // bytes passed on before the scanner failed, or all
        bool fails;
    };
    const std::string small = header_bytes(5, true) + "aaaaa";
    const std::string at_limit = header_bytes(kLimit, true) + std::string(kLimit, 'b');
    const std::string empty_frame = header_bytes(0, false);
    const Case cases[] = {
        {"7-bit length", small + small, 2 * small.size(), false},
        {"16-bit length at the limit", at_limit + small, at_limit.size() + small.size(), false},
        {"empty frames", empty_frame + empty_frame + small, 2 * empty_frame.size() + small.size(),
         false},
        {"16-bit length over the limit", small + header_bytes(kLimit + 1, true) + "cc",
         small.size(), true},
        {"64-bit length over the limit", small + header_bytes(70000, false), small.size(), true},
        // A payload whose bytes look like a header over the limit is skipped.
        {"header-like payload", header_bytes(4, true) + std::string("\x81\x7f\xff\xff", 4) + small,
         header_bytes(4, true).size() + 4 + small.size(), false},
        {"64-bit length with the top bit set",
         std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same stream in one piece and cut at every point: a header split
        // across reads must be found all the same.
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            FrameHeaderScanner scanner(kLimit);
            std::size_t passed = scanner.scan(bytes_of(c.stream), cut);
            if (!scanner.failed()) {
                passed += scanner.scan(bytes_of(c.stream) + cut, c.stream.size() - cut);
            }
            EXPECT_EQ(scanner.failed(), c.fails) << "cut at " << cut;
            if (c.fails) {
                // Bytes of the bad header that came in an earlier piece are
                // already passed on; none after it ever are.
                EXPECT_GE(passed, c.passed) << "cut at " << cut;
                EXPECT_LE(passed, std::max(c.passed, cut)) << "cut at " << cut;
            } else {
                EXPECT_EQ(passed, c.passed) << "cut at " << cut;
            }
        }
    }
}

TEST(FrameHeaderScanner, StaysFailed) {
    FrameHeaderScanner scanner(10);
    const std::string bad = header_bytes(11, true);
    EXPECT_EQ(scanner.scan(bytes_of(bad), bad.size()), 0u);
    const std::string good = header_bytes(1, true) + "a";
    EXPECT_EQ(scanner.scan(bytes_of(good), good.size()), 0u);
    EXPECT_TRUE(scanner.failed());
}

}  // namespace
}  // namespace kestrovan
