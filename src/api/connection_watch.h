#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace kestrovan {

// Lets a handler that waits long for its answer notice that its client has
// gone away. Waiting reads from the connection; whatever arrives meanwhile
// (a pipelined next request) is kept in the connection's buffer.
class ConnectionWatch {
  public:
    ConnectionWatch(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer)
        : socket_(&socket), buffer_(&buffer) {}

    // Completes when the peer has closed the connection or reading from it
    // has failed. Meant to be raced against the handler's own wait (with
    // awaitable operator ||) and cancelled when that wins. Once a full
    // request head's worth of bytes is waiting, it stops reading and only
    // waits to be cancelled.
    boost::asio::awaitable<void> until_closed();

  private:
    boost::asio::ip::tcp::socket* socket_;
    boost::beast::flat_buffer* buffer_;
};

}  // namespace kestrovan
