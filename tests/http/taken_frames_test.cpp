// Frames a client has taken are those that have left the socket's send queue, not those written.
#include "http/taken_frames.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace kestrovan {
namespace {

// A connected loopback pair: `server` writes, `client` reads (or not).
struct Pair {
    int server = -1;
    int client = -1;

    explicit Pair(int client_receive_buffer) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &client_receive_buffer,
                     sizeof client_receive_buffer);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        const int send_buffer = 16 * 1024;
        const int on = 1;
        ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Pair() {
        ::close(server);
        ::close(client);
    }
};

// A client that reads nothing has taken only what its own small receive
// buffer let in; once it reads everything, it has taken every frame.
TEST(TakenFrames, OnlyFramesThatLeftTheSendQueueAreTaken) {
    Pair pair(4096);
    ASSERT_GE(pair.server, 0);
    auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
    TakenFrames taken(pair.server, written);
    const std::string frame(27, 'x');
    std::uint64_t frames = 0;
    for (;;) {
        const ssize_t n = ::send(pair.server, frame.data(), frame.size(), MSG_DONTWAIT);
        if (n < 0) break;
        written->fetch_add(static_cast<std::uint64_t>(n));
        // A frame written in part is not written whole.
        if (n == static_cast<ssize_t>(frame.size())) {
            taken.frame_written();
            ++frames;
        } else {
            break;
        }
    }
    ASSERT_GT(frames, 100u);
    const std::uint64_t stuck = taken.taken();
    EXPECT_LT(stuck, frames / 2) << "frames still in the send queue were counted as taken";
    EXPECT_GT(*unsent_bytes(pair.server), 0u);

    // The client reads everything: every frame leaves the send queue.
    std::uint64_t received = 0;
    char buffer[65536];
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received < written->load() && std::chrono::steady_clock::now() < give_up) {
        pollfd ready{pair.client, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(pair.client, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        received += static_cast<std::uint64_t>(n);
    }
    ASSERT_EQ(received, written->load());
    // The last acknowledgement may still be on its way.
    while (taken.taken() < frames && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(taken.taken(), frames);
    EXPECT_EQ(*unsent_bytes(pair.server), 0u);

    // Once detached it no longer asks the socket, which may be closed.
    taken.frame_written();
    taken.detach();
    EXPECT_EQ(taken.taken(), frames);
}

}  // namespace
}  // namespace kestrovan
