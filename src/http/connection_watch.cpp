// Notices a client that goes away while its handler waits for an answer.
#include "http/connection_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/request_head_reader.h"

namespace kestrovan {

namespace net = boost::asio;

net::awaitable<void> ConnectionWatch::until_closed() {
    constexpr std::size_t kReadChunk = 4096;
    for (;;) {
        if (buffer_->size() >= kMaxRequestHead) {
            net::steady_timer forever(socket_->get_executor(),
                                      net::steady_timer::time_point::max());
            co_await forever.async_wait(net::as_tuple(net::use_awaitable));
            co_return;
        }
        const auto [ec, n] = co_await socket_->async_read_some(buffer_->prepare(kReadChunk),
                                                               net::as_tuple(net::use_awaitable));
        buffer_->commit(n);
        if (ec) {
            // Being cancelled because the answer is ready says nothing about the peer.
            if (ec != net::error::operation_aborted) *peer_closed_ = true;
            co_return;
        }
    }
}

}  // namespace kestrovan
