// The listener at the descriptor limit: accepting fails for a while, and the listener waits it out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/listener.h"

namespace kestrovan {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

// The processor time this process has used; getrusage needs no descriptor,
// which matters while none is left.
std::chrono::microseconds cpu_used() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Waits until the process spends under a fifth of one `window` on the
// processor; false if that does not happen within twenty windows. A loop that
// retries a failing call at once keeps a processor busy and never passes.
bool settles_down(std::chrono::milliseconds window) {
    for (int i = 0; i < 20; ++i) {
        const auto before = cpu_used();
        std::this_thread::sleep_for(window);
        if (cpu_used() - before < window / 5) return true;
    }
    return false;
}

// The lowest descriptor number that is free: with the soft limit set to it,
// the process can open nothing more.
int lowest_free_descriptor() {
    const int probe = ::fcntl(STDERR_FILENO, F_DUPFD, 0);
    ::close(probe);
    return probe;
}

// A client socket of its own, opened before any shortage.
class ClientSocket {
  public:
    ClientSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~ClientSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    // Takes no new descriptor on this side.
    bool connect(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    // Whatever the server sends within `wait`; empty if nothing.
    std::string receive(std::chrono::milliseconds wait) {
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(wait.count())) != 1) return {};
        char received[64];
        const ssize_t n = ::recv(fd_, received, sizeof received, 0);
        return n > 0 ? std::string(received, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    int fd_;
};

// At the descriptor limit every accept fails (EMFILE) for as long as the
// shortage lasts, while the connection waits in the backlog and the listening
// socket stays readable. The acceptor must neither end nor retry at once in a
// busy loop: it waits, tries again, and takes the connection once
// descriptors are free.
TEST(Listener, WaitsOutAShortageOfDescriptorsAndThenAccepts) {
    net::io_context io;
    boost::system::error_code error;
    tcp::acceptor acceptor = bind_loopback_listener(io, 0, error);
    ASSERT_FALSE(error) << error.message();
    const auto port = acceptor.local_endpoint().port();
    net::co_spawn(io,
                  accept_forever(std::move(acceptor),
                                 [](tcp::socket socket) -> net::awaitable<void> {
                                     co_await net::async_write(socket, net::buffer("accepted", 8),
                                                               net::as_tuple(net::use_awaitable));
                                 }),
                  net::detached);
    std::thread runtime([&io] { io.run(); });
    ClientSocket during;

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit scarce = original;
    scarce.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
    const bool connected = during.connect(port);
    const std::string received_during_shortage = during.receive(std::chrono::milliseconds(500));
    const bool calm_during_shortage = settles_down(std::chrono::milliseconds(500));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);

    EXPECT_TRUE(connected);
    EXPECT_EQ(received_during_shortage, "") << "the limit did not keep the connection out";
    EXPECT_TRUE(calm_during_shortage) << "the acceptor retries in a busy loop";
    // The bound only turns a dead acceptor into a failure.
    EXPECT_EQ(during.receive(std::chrono::seconds(20)), "accepted");

    io.stop();
    runtime.join();
}

}  // namespace
}  // namespace kestrovan
