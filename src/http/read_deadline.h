// Bounds the time a client may take to send what its connection is waiting to read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kestrovan {

// How long a client may take over what the server reads from it. Neither
// producing an answer (a long generation) nor an open WebSocket is bounded
// here: an editor keeps its WebSocket open and silent all day.
struct HttpTimeouts {
    // From accepting the connection, or from the end of the last answer, to
    // the first byte of the next request head; then the connection is closed
    // without an answer.
    std::chrono::milliseconds idle = std::chrono::seconds(60);
    // From the first byte of a request head to its end; then 408.
    std::chrono::milliseconds request_head = std::chrono::seconds(60);
    // From the end of the head to the end of the body, for a route that reads
    // one; then 408.
    std::chrono::milliseconds request_body = std::chrono::seconds(60);
};

// The deadline of one connection's reads. When it passes, the reads pending
// on the socket end with operation_aborted and expired() is true until the
// deadline is set again; the socket itself stays open, so that a 408 can
// still be written. Used on the connection's strand only.
class ReadDeadline {
  public:
    ReadDeadline(boost::asio::ip::tcp::socket& socket, HttpTimeouts timeouts);
    ~ReadDeadline();
    ReadDeadline(const ReadDeadline&) = delete;
    ReadDeadline& operator=(const ReadDeadline&) = delete;

    const HttpTimeouts& timeouts() const { return timeouts_; }

    // The deadline is `bound` from now, in place of any earlier one.
    void expires_after(std::chrono::milliseconds bound);
    // No deadline until the next expires_after.
    void expires_never();

    // The deadline has passed since it was last set. A read that completed
    // just as it passed did not see the cancellation, so the reader asks this
    // before every read.
    bool expired() const { return state_->expired; }

  private:
    // Shared with the timer's handler, which may run after the deadline was
    // moved or destroyed; a handler of an earlier setting finds another
    // generation and leaves the socket alone.
    struct State {
        boost::asio::ip::tcp::socket* socket;
        std::uint64_t generation = 0;
        bool expired = false;
    };

    HttpTimeouts timeouts_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

}  // namespace kestrovan
