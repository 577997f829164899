// Malformed traffic against the real service: each kind of bad input ends
// its own connection cleanly (or, where the protocol allows waiting, just
// waits), while other clients go on being served during and after it.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_connection.h"
#include "support/service_process.h"
#include "support/websocket_frames.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;
using testing::client_frame;
using testing::RawConnection;
using testing::read_server_frame;
using testing::ServiceProcess;
using testing::upgrade_request;

constexpr std::string_view kPing = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Opens a WebSocket session on `connection`; false when the 101 does not come.
bool open_session(RawConnection& connection) {
    if (!connection.send(upgrade_request())) return false;
    const auto answer = connection.read_response();
    return answer && answer->result_int() == 101;
}

// Two clients that stay connected through a whole test: a keep-alive HTTP
// connection and an idle WebSocket session. Whatever another client does,
// both must go on being answered.
class Bystanders {
  public:
    explicit Bystanders(std::uint16_t port) : http_(port, 10s), websocket_(port, 10s) {
        EXPECT_TRUE(open_session(websocket_));
    }

    // One ping on each; true when both were answered as usual.
    bool served() {
        if (!http_.send(kPing)) return false;
        const auto pong = http_.read_response();
        if (!pong || pong->result_int() != 200 || pong->body() != "pong") return false;
        const std::string payload = "still there " + std::to_string(++pings_);
        if (!websocket_.send(client_frame(testing::kPing, payload))) return false;
        const auto frame = read_server_frame(websocket_);
        return frame && frame->opcode == testing::kPong && frame->payload == payload;
    }

  private:
    RawConnection http_;
    RawConnection websocket_;
    int pings_ = 0;
};

// A fresh connection's ping, for checks that new clients get in too.
bool fresh_ping(std::uint16_t port) {
    const auto reply = testing::http_request(port, "GET", "/api/ping");
    return reply.status == 200 && reply.body == "pong";
}

class ReliabilityMalformed : public ::testing::Test {
  protected:
    ServiceProcess service{{.arguments = {"--model", "/nonexistent/reliability/model.gguf"}}};
    Bystanders bystanders{service.port()};
};

TEST_F(ReliabilityMalformed, RandomBytesEndOnlyTheirOwnConnection) {
    std::mt19937 random(20240305);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string bytes(64 + random() % 8192, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        RawConnection connection(service.port(), 10s);
        connection.send(bytes);  // the server may close before it has taken all
        std::string received;
        // No request head can be read from them: the server answers 400 and
        // closes, without waiting for the client to close first.
        ASSERT_TRUE(connection.wait_for_close(&received));
        EXPECT_TRUE(received.empty() || received.starts_with("HTTP/1.1 400 ")) << received;
        ASSERT_TRUE(bystanders.served());
    }
    EXPECT_TRUE(fresh_ping(service.port()));
}

TEST_F(ReliabilityMalformed, HeadThatNeverEndsHoldsUpNobody) {
    RawConnection drip(service.port(), 10s);
    ASSERT_TRUE(drip.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: "));
    std::atomic<bool> dripping{true};
    std::thread dripper([&] {
        // One byte every 50 ms for three seconds.
        for (int i = 0; i < 60 && drip.send("a"); ++i) std::this_thread::sleep_for(50ms);
        dripping = false;
    });
    int answered_meanwhile = 0;
    bool all_served = true;
    while (dripping) {
        all_served = all_served && bystanders.served() && fresh_ping(service.port());
        ++answered_meanwhile;
        std::this_thread::sleep_for(100ms);
    }
    dripper.join();
    EXPECT_TRUE(all_served);
    EXPECT_GE(answered_meanwhile, 3);

    // The slow client has had no answer and is still connected; once its
    // head is complete it is served like anyone else.
    EXPECT_TRUE(drip.stays_quiet(200ms));
    ASSERT_TRUE(drip.send("\r\n\r\n"));
    const auto pong = drip.read_response();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->result_int(), 200);
    EXPECT_EQ(pong->body(), "pong");
    EXPECT_TRUE(bystanders.served());
}

TEST_F(ReliabilityMalformed, BodyShorterThanItsLengthStartsNoJob) {
    const std::string head =
        "POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
    const std::string part = R"({"prompt":"hi"})";
    {
        // The client closes altogether.
        RawConnection connection(service.port(), 10s);
        ASSERT_TRUE(connection.send(head + part));
        ASSERT_TRUE(bystanders.served());
    }
    {
        // The client only stops sending and waits: the body can never be
        // whole, so the server gives up on it and closes.
        RawConnection connection(service.port(), 10s);
        ASSERT_TRUE(connection.send(head + part));
        connection.shutdown_send();
        std::string received;
        ASSERT_TRUE(connection.wait_for_close(&received));
        EXPECT_TRUE(received.empty() || received.starts_with("HTTP/1.1 400 ")) << received;
    }
    ASSERT_TRUE(bystanders.served());
    EXPECT_TRUE(fresh_ping(service.port()));
    EXPECT_EQ(service.standard_output().find("Starting inference"), std::string::npos)
        << service.standard_output();
}

struct BadFrames {
    const char* name;
    std::string frames;
    std::uint16_t close_code;  // what RFC 6455 has the server answer
};

std::vector<BadFrames> bad_frames() {
    using testing::kClose;
    using testing::kContinuation;
    using testing::kText;
    auto close_with = [](std::uint16_t code) {
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
        return client_frame(kClose, payload);
    };
    return {
        {"reserved data opcode", client_frame(0x3, "x"), 1002},
        {"reserved control opcode", client_frame(0xB, ""), 1002},
        {"close code below 1000", close_with(999), 1002},
        {"close code 1005, never sent on the wire", close_with(1005), 1002},
        {"close code 1006, never sent on the wire", close_with(1006), 1002},
        {"close code 1016, in the range kept for the protocol", close_with(1016), 1002},
        {"close payload of one byte", client_frame(kClose, "\x03"), 1002},
        {"text with byte FF", client_frame(kText, "{\"prompt\":\"\xff\"}"), 1007},
        {"text with an overlong form", client_frame(kText, "\xc0\xaf"), 1007},
        {"text with a surrogate", client_frame(kText, "\xed\xa0\x80"), 1007},
        {"text whose fragments break a character",
         client_frame(kText, "{\"prompt\":\"\xe2\x82", false) +
             client_frame(kContinuation, "A\"}", true),
         1007},
        {"text ending inside a character", client_frame(kText, "ab\xe2\x82"), 1007},
    };
}

TEST_F(ReliabilityMalformed, BadFramesCloseTheSessionWithTheProtocolsCode) {
    for (const BadFrames& row : bad_frames()) {
        SCOPED_TRACE(row.name);
        RawConnection connection(service.port(), 10s);
        ASSERT_TRUE(open_session(connection));
        ASSERT_TRUE(connection.send(row.frames));
        const auto frame = read_server_frame(connection);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, testing::kClose);
        ASSERT_GE(frame->payload.size(), 2u);
        const auto code =
            static_cast<std::uint16_t>((static_cast<unsigned char>(frame->payload[0]) << 8) |
                                       static_cast<unsigned char>(frame->payload[1]));
        EXPECT_EQ(code, row.close_code);
        // The server ends the connection by itself after its close frame.
        std::string rest;
        EXPECT_TRUE(connection.wait_for_close(&rest));
        EXPECT_TRUE(rest.empty());
        ASSERT_TRUE(bystanders.served());
    }
    EXPECT_TRUE(fresh_ping(service.port()));
    // None of these ever reached the session as a message.
    EXPECT_EQ(service.standard_output().find("Received message"), std::string::npos)
        << service.standard_output();
}

}  // namespace
}  // namespace kestrovan
