// Clients that stop reading while their connections stay open: their slots go to others.
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/activity_log.h"

#include "support/expected_records.h"
#include "support/in_process_server.h"
#include "support/raw_connection.h"
#include "support/test_engine.h"
#include "support/websocket_frames.h"
#include "test_model/scripted_model.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

// An upgraded connection whose client has asked for `prompt` in `session`.
std::unique_ptr<testing::RawConnection> ask(std::uint16_t port, const std::string& prompt,
                                            const std::string& session, bool reads) {
    auto connection = std::make_unique<testing::RawConnection>(port, 120s);
    if (!reads) connection->limit_receive_buffer(4096);
    EXPECT_TRUE(connection->send(testing::upgrade_request()));
    const auto response = connection->read_response();
    EXPECT_TRUE(response && response->result_int() == 101);
    EXPECT_TRUE(connection->send(testing::client_frame(
        testing::kText, R"({"prompt":")" + prompt + R"(","session_id":")" + session + R"("})")));
    return connection;
}

// More clients than slots ask for an endless answer and stop reading. The
// service's send buffer of a WebSocket is small, so each generation soon
// waits for its reader; once it has waited the stuck-reader bound, it ends
// and its slot is free: a newcomer is answered while the stuck clients keep
// their connections. (With the kernel's own tuning of the send buffer, the
// whole endless answer fits into it and the newcomer waits until the stuck
// generations reach the position limit, and none is found stuck.)
TEST(StuckWebSocketReaders, MoreThanTheSlotsDoNotKeepANewcomerWaiting) {
    auto found_stuck = std::make_shared<std::atomic<int>>(0);
    set_log_observer([found_stuck](std::string_view message) {
        if (message.starts_with("Client took no piece for ")) ++*found_stuck;
    });
    const std::string model =
        std::string(KESTROVAN_TEST_MODEL_DIR) + "/" + scripted_model::kFileName;
    testing::InProcessServer server(testing::make_test_engine(
        model, WarmLimits{2, std::numeric_limits<std::uint64_t>::max()}, 300ms));
    // Two take the slots (each has its first piece), a third waits for one.
    std::vector<std::unique_ptr<testing::RawConnection>> stuck;
    for (int i = 0; i < 3; ++i) {
        stuck.push_back(ask(server.port(), "loop", "stuck-" + std::to_string(i), false));
        if (i < 2) ASSERT_TRUE(testing::read_server_frame(*stuck.back()));
    }

    auto newcomer = ask(server.port(), "hi", "newcomer", true);
    std::vector<std::string> answer;
    while (answer.empty() || answer.back() != testing::record("", true)) {
        const auto frame = testing::read_server_frame(*newcomer);
        ASSERT_TRUE(frame) << "the newcomer got no answer";
        answer.push_back(frame->payload);
    }
    EXPECT_EQ(answer, testing::kGreetingAnswer);
    // The newcomer's slot was one that a stuck client gave up.
    EXPECT_GE(found_stuck->load(), 1);
    set_log_observer({});
}

}  // namespace
}  // namespace kestrovan
