// The connection loop: protocol answers, keep-alive, heads in pieces, closing, clients that leave.
#include "http/http_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/in_process_server.h"
#include "support/raw_connection.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

// Sends raw request text to a server running in this process and checks how a connection is
// answered, kept open or ended. GoogleTest builds a new fixture for each test, so each one gets
// its own server_ and reaches it through server_.port(). The builder functions produce pings with
// an exact target length, field count, head size or value length, and the two limit tables use
// them on both sides of each boundary. The other tests write short requests by hand and check the
// order of answers, the keep-alive state and the close.
class HttpConnectionTest : public ::testing::Test {
  protected:
    testing::InProcessServer server_;
};

// The fixed start "/api/ping?" takes 10 bytes and the rest is padding, so 65,535 appends 65,525
// letters. A length under 10 would wrap the unsigned subtraction.
std::string ping_with_target_of_length(std::size_t length) {
    std::string target = "/api/ping?";
    target.append(length - target.size(), 'q');
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Host counts as the first field, so the loop starts at 1: 101 gives Host and X-Field-1 to
// X-Field-100. With 100 fields and values of 4,000 bytes the head comes to 397,412 bytes, still
// within the 417,792 that are accepted.
std::string ping_with_fields(std::size_t fields, std::size_t value_size = 1) {
    std::string request = "GET /api/ping HTTP/1.1\r\nHost: x\r\n";
    for (std::size_t i = 1; i < fields; ++i) {
        request += "X-Field-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
    }
    return request + "\r\n";
}

// A head of exactly `size` bytes: the request line (its target `target_size`
// bytes long), Host, padding fields and the blank line. Each padding value
// stays well below the 65,533 bytes Beast can store for one field.
std::string ping_with_head_size(std::size_t size, std::size_t target_size = 9) {
    std::string head = "GET /api/ping";
    // The path and the "?" take 10 bytes of the target, so a target_size of 60,000 adds 59,990
    // letters.
    if (target_size > 9) head += "?" + std::string(target_size - 10, 't');
    head += " HTTP/1.1\r\nHost: x\r\n";
    // Sets 2 bytes aside for the blank line. The subtraction is unsigned, so size must be larger
    // than what is already written: with the short target that is 33 bytes, and 417,792 leaves
    // 417,757 to pad.
    std::size_t left = size - head.size() - 2;
    // Rounds up, so no padding field is longer than 60,000 bytes: 417,757 gives 7 fields.
    const std::size_t fields = (left + 59'999) / 60'000;
    for (std::size_t i = 0; i < fields; ++i) {
        const std::string name = "X-Pad-" + std::to_string(100 + i) + ": ";
        // Dividing by the fields still to come passes the rounding remainder on, and the last
        // field takes whatever is left. 417,757 over 7 starts with 59,679 bytes, and the sizes
        // still add up exactly.
        const std::size_t field_size = left / (fields - i);
        head += name + std::string(field_size - name.size() - 2, 'p') + "\r\n";
        left -= field_size;
    }
    return head + "\r\n";
}

std::string ping_with_value_of(std::size_t value_size) {
    return "GET /api/ping HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(value_size, 'v') +
           "\r\n\r\n";
}

// Protocol answers: empty, without cross-origin headers, and the connection
// ends after them. The rows at each limit show the boundary itself.
TEST_F(HttpConnectionTest, AnswersHeadsItCannotTakeWithAProtocolStatus) {
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    } cases[] = {
        {"garbage request line", "NOT A REQUEST\r\n\r\n", 400},
        {"no version", "GET /api/ping\r\nHost: x\r\n\r\n", 400},
        {"header without colon", "GET /api/ping HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
        {"connection value that is not a token list",
         "GET /api/stream HTTP/1.1\r\nConnection: upgrade\xff\r\n\r\n", 400},
        {"bad content-length", "POST /api/generate HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
        {"target of 65,535 bytes", ping_with_target_of_length(65'535), 414},
        {"101 header fields", ping_with_fields(101), 431},
        {"head of 417,793 bytes", ping_with_head_size(417'793), 431},
        // Beast limits the request line and the fields separately; together
        // they still count as one head.
        {"long target and long fields together", ping_with_head_size(420'000, 60'000), 431},
        {"target over the limit in a head over the limit", ping_with_head_size(500'000, 450'000),
         431},
        // Beast's header store cannot hold a longer value, so such a head is
        // refused although it fits.
        {"one field value of 65,534 bytes", ping_with_value_of(65'534), 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RawConnection connection(server_.port());
        // The result of send is not checked: an oversized head can be refused before its last byte
        // is taken, and the answer is what counts here.
        connection.send(c.request);
        const auto response = connection.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), c.status);
        EXPECT_EQ(response->body(), "");
        EXPECT_EQ(response->count("content-type"), 0u);
        EXPECT_EQ(response->count("access-control-allow-origin"), 0u);
        EXPECT_EQ(response->count("vary"), 0u);
        EXPECT_TRUE(connection.wait_for_close());
    }
}

// The counterpart of the refusals above: each limit is met exactly, one byte or one field below
// the refused row. The last row puts target and head at their maximum together, which shows that a
// long target does not lower the head limit.
TEST_F(HttpConnectionTest, TakesHeadsUpToEveryLimit) {
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"target of 65,534 bytes", ping_with_target_of_length(65'534)},
        {"100 header fields", ping_with_fields(100)},
        {"100 long header fields", ping_with_fields(100, 4000)},
        {"head of 417,792 bytes", ping_with_head_size(417'792)},
        {"one field value of 65,533 bytes", ping_with_value_of(65'533)},
        {"long target within the head", ping_with_head_size(417'792, 65'534)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = testing::exchange_once(server_.port(), c.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 200);
        EXPECT_EQ(response->body(), "pong");
    }
}

TEST_F(HttpConnectionTest, ServesRequestsOneAfterAnotherOnAKeptAliveConnection) {
    testing::RawConnection connection(server_.port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(connection.send("GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto response = connection.read_response();
        ASSERT_TRUE(response) << "request " << i;
        EXPECT_EQ(response->body(), "pong");
        EXPECT_TRUE(response->keep_alive());
    }
    // Pipelined: both requests in one write, answered in order.
    ASSERT_TRUE(connection.send(
        "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\nGET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The two requests have different answers, so a swapped order would show. The 404 comes first
    // to prove that an unknown path does not end the connection.
    const auto first = connection.read_response();
    const auto second = connection.read_response();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->result_int(), 404);
    EXPECT_EQ(second->body(), "pong");
}

// Beast's parser must not assume a head arrives in one read.
TEST_F(HttpConnectionTest, TakesAHeadThatArrivesInPieces) {
    const std::string request = "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n";
    // The request has 35 bytes, so the cuts fall after "G", inside "HTTP" and just before the
    // final line feed.
    for (std::size_t split : {std::size_t{1}, request.size() / 2, request.size() - 1}) {
        SCOPED_TRACE(split);
        testing::RawConnection connection(server_.port());
        ASSERT_TRUE(connection.send(request.substr(0, split)));
        // Without the pause both pieces could reach the server in a single read, and the test
        // would no longer cover a split head.
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(connection.send(request.substr(split)));
        const auto response = connection.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body(), "pong");
    }
}

TEST_F(HttpConnectionTest, ClosesWhenTheClientAsksOrSpeaksHttp10WithoutKeepAlive) {
    struct Case {
        const char* request;
        bool kept;
    } cases[] = {
        {"GET /api/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
        {"GET /api/ping HTTP/1.0\r\n\r\n", false},
        {"GET /api/ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        testing::RawConnection connection(server_.port());
        ASSERT_TRUE(connection.send(c.request));
        const auto response = connection.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body(), "pong");
        EXPECT_EQ(response->keep_alive(), c.kept);
        if (c.kept) {
            // The keep-alive flag is only a promise; a second answer on the same connection proves
            // that it was kept.
            ASSERT_TRUE(connection.send(c.request));
            const auto again = connection.read_response();
            ASSERT_TRUE(again);
            EXPECT_EQ(again->body(), "pong");
        } else {
            EXPECT_TRUE(connection.wait_for_close());
        }
    }
}

TEST_F(HttpConnectionTest, EndsQuietlyWhenTheClientLeavesInTheMiddleOfAHead) {
    {
        testing::RawConnection connection(server_.port());
        ASSERT_TRUE(connection.send("GET /api/pi"));
        // Ends only the sending direction, so the client can still read and would notice an error
        // answer to the unfinished head.
        connection.shutdown_send();
        std::string received;
        EXPECT_TRUE(connection.wait_for_close(&received));
        EXPECT_EQ(received, "");
    }
    // The server goes on serving.
    const auto response =
        testing::exchange_once(server_.port(), "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "pong");
}

}  // namespace
}  // namespace kestrovan
