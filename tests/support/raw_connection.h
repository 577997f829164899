// A plain TCP client for tests that write and read raw bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kestrovan::testing {

using TestResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A blocking client connection to 127.0.0.1 on a plain socket, for tests that
// need exact bytes on the wire. Every wait is bounded by `patience`, so a
// server that hangs fails the test instead of stalling it. The bound is
// generous because a first request loads and checks its model: under the
// sanitizer, beside the rest of the suite on a machine whose processors the
// hypervisor took, one such answer took more than 20 s.
class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port,
                           std::chrono::milliseconds patience = std::chrono::seconds(60));
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection();

    // Makes the kernel's receive buffer of this end small, as for a client
    // that stops reading: the peer's writes then wait after a few KiB.
    void limit_receive_buffer(int bytes);

    // Sends all of `bytes`; false when the peer no longer takes them.
    bool send(std::string_view bytes);
    void shutdown_send();

    // Parses the next response; for an answer to HEAD the body is not
    // expected. Nullopt when the connection ends or the wait runs out first,
    // or the bytes are not a response.
    std::optional<TestResponse> read_response(bool answer_to_head = false);

    // Exactly `size` bytes, or nullopt when the connection ends first.
    std::optional<std::string> read_exact(std::size_t size);

    // Reads until the peer closes the connection (end of stream or reset).
    // True when it did within the patience; the bytes that came meanwhile
    // land in `received`.
    bool wait_for_close(std::string* received = nullptr);

    // True when no byte arrives within `quiet` and the connection is still open.
    bool stays_quiet(std::chrono::milliseconds quiet);

  private:
    // Appends whatever arrives next to pending_; 0 at the end of the stream
    // or on an error, -1 when the wait ran out.
    long receive_more(std::chrono::milliseconds wait);

    int fd_ = -1;
    std::chrono::milliseconds patience_;
    std::string pending_;  // received, not yet consumed
};

// One request on a fresh connection: sends `request` and parses one response.
std::optional<TestResponse> exchange_once(std::uint16_t port, std::string_view request,
                                          bool answer_to_head = false);

}  // namespace kestrovan::testing
