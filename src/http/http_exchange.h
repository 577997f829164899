// One request on a connection, as the route that answers it sees it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/read_deadline.h"
#include "http/request_head_reader.h"

namespace kestrovan {

// One request on a connection, as the route that answers it sees it.
struct HttpExchange {
    boost::asio::ip::tcp::socket& socket;
    // Bytes read from the socket past what the parser has taken: the body, or
    // already the next request.
    boost::beast::flat_buffer& buffer;
    // Holds the request head; a body, if the request has one, is still unread.
    // A route that reads the body may move the parser's contents away.
    RequestHeadParser& parser;
    // Bounds the reads of the connection; unset while the route works on its
    // answer. A route that reads the body sets it for the body's bound.
    ReadDeadline& deadline;
    // Set by a route that has taken the whole body off the connection.
    bool body_read = false;
    // Set once the end of the stream (or a read error) has been seen while
    // the request was handled: the connection is not read again.
    bool peer_closed = false;
};

}  // namespace kestrovan
