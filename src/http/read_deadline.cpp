// Bounds the time a client may take to send what its connection is waiting to read.
#include "http/read_deadline.h"

#include <boost/system/error_code.hpp>

namespace kestrovan {

// Each setting takes a new generation number and starts a wait that remembers it; when the wait
// ends, it cancels the socket's pending operations only if that number is still current.
ReadDeadline::ReadDeadline(boost::asio::ip::tcp::socket& socket, HttpTimeouts timeouts)
    : timeouts_(timeouts),
      timer_(socket.get_executor()),
      state_(std::make_shared<State>(State{&socket})) {}

ReadDeadline::~ReadDeadline() {
    ++state_->generation;
    state_->socket = nullptr;
}

void ReadDeadline::expires_after(std::chrono::milliseconds bound) {
    const std::uint64_t generation = ++state_->generation;
    state_->expired = false;
    timer_.expires_after(bound);
    timer_.async_wait([state = state_, generation](const boost::system::error_code& ec) {
        if (ec || state->generation != generation || state->socket == nullptr) return;
        // The head reader tells a timeout from a lost client by this flag; without it, the aborted
        // read would end without a 408.
        state->expired = true;
        boost::system::error_code ignored;
        state->socket->cancel(ignored);
    });
}

void ReadDeadline::expires_never() {
    // Cancelling the timer cannot recall a handler already queued with success; the changed
    // generation makes that one return early.
    ++state_->generation;
    state_->expired = false;
    timer_.cancel();
}

}  // namespace kestrovan
