// A plain TCP client for tests that write and read raw bytes.
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace kestrovan::testing {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// Gives tests a blocking loopback TCP client whose received bytes all pass through one buffer,
// pending_. Reads from the socket go through receive_more, which appends to that buffer;
// read_response, read_exact and wait_for_close then take bytes from its front. What one call
// leaves over stays there for the next, so several responses arriving in one segment can be read
// one after another.
RawConnection::RawConnection(std::uint16_t port, std::chrono::milliseconds patience)
    : patience_(patience) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run for an object whose constructor throws, so the socket has to be
    // closed here.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("connect failed");
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void RawConnection::limit_receive_buffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error; without it SIGPIPE would
        // end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawConnection::shutdown_send() {
    ::shutdown(fd_, SHUT_WR);
}

long RawConnection::receive_more(std::chrono::milliseconds wait) {
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
    // A timeout must stay distinct from the end of the stream: wait_for_close fails on -1 and
    // succeeds on 0, and stays_quiet does the reverse.
    if (polled == 0) return -1;
    if (polled < 0) return 0;
    char chunk[64 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return n;
}

std::optional<TestResponse> RawConnection::read_response(bool answer_to_head) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // Lets one put() go on from the head into the body. Otherwise it would stop after the head,
    // and the loop would wait for new bytes while the body already lay in pending_.
    parser.eager(true);
    if (answer_to_head) parser.skip(true);
    for (;;) {
        if (!pending_.empty()) {
            beast::error_code ec;
            const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
            pending_.erase(0, used);
            if (!ec && parser.is_done()) return parser.release();
            // need_more only means the message is incomplete; the parser keeps its state, so the
            // next round hands it just the unconsumed bytes.
            if (ec && ec != http::error::need_more) return std::nullopt;
        }
        if (receive_more(patience_) <= 0) return std::nullopt;
    }
}

std::optional<std::string> RawConnection::read_exact(std::size_t size) {
    while (pending_.size() < size) {
        if (receive_more(patience_) <= 0) return std::nullopt;
    }
    std::string bytes = pending_.substr(0, size);
    pending_.erase(0, size);
    return bytes;
}

bool RawConnection::wait_for_close(std::string* received) {
    const auto deadline = std::chrono::steady_clock::now() + patience_;
    for (;;) {
        // The remaining time is worked out anew each round, so a peer that trickles bytes cannot
        // stretch the wait beyond patience_.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const long n = receive_more(left);
        if (n < 0) return false;
        if (n == 0) break;
    }
    if (received) *received = std::move(pending_);
    pending_.clear();
    return true;
}

bool RawConnection::stays_quiet(std::chrono::milliseconds quiet) {
    // Bytes left over from an earlier read count as noise too, and a closed connection gives 0,
    // which is not quiet.
    return pending_.empty() && receive_more(quiet) < 0;
}

std::optional<TestResponse> exchange_once(std::uint16_t port, std::string_view request,
                                          bool answer_to_head) {
    RawConnection connection(port);
    if (!connection.send(request)) return std::nullopt;
    return connection.read_response(answer_to_head);
}

}  // namespace kestrovan::testing
