// Notices a client that goes away while its handler waits for an answer.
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
    // `peer_closed` is set once the watch has read the end of the stream (or
    // a read error): the connection must not be read again then, because
    // Asio does not report the end of a stream twice and a second read
    // would wait for ever.
    ConnectionWatch(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                    bool& peer_closed)
        : socket_(&socket), buffer_(&buffer), peer_closed_(&peer_closed) {}

    // Completes when the peer has closed the connection or reading from it
    // has failed. Meant to be raced against the handler's own wait (with
    // awaitable operator ||) and cancelled when that wins. Once a full
    // request head's worth of bytes is waiting, it stops reading and only
    // waits to be cancelled.
    boost::asio::awaitable<void> until_closed();

  private:
    boost::asio::ip::tcp::socket* socket_;
    boost::beast::flat_buffer* buffer_;
    bool* peer_closed_;
};

}  // namespace kestrovan
