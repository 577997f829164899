// Under the WebSocket layer: refuses a frame over the size limit from its header alone.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/errc.hpp>

namespace kestrovan {

// The largest payload one incoming WebSocket frame may announce.
inline constexpr std::uint64_t kMaxFramePayload = 16 * 1024 * 1024;

// Follows the incoming byte stream of a WebSocket connection frame by frame
// and stops at the first header that announces a payload over the limit. The
// WebSocket layer itself only limits whole messages, and only after it has
// started to buffer a frame; this lets the read fail on the header alone.
class FrameHeaderScanner {
  public:
    explicit FrameHeaderScanner(std::uint64_t max_payload = kMaxFramePayload)
        : max_payload_(max_payload) {}

    // Takes the next `size` bytes of the stream. Returns how many of them may
    // be passed on: all of them, or, once a header over the limit is seen,
    // the bytes before that header (those of it in this chunk are withheld).
    std::size_t scan(const unsigned char* data, std::size_t size);

    bool failed() const { return failed_; }

  private:
    std::uint64_t max_payload_;
    std::uint64_t payload_left_ = 0;
    std::array<unsigned char, 14> header_{};
    std::size_t header_size_ = 0;
    bool failed_ = false;
};

// A stream layer below beast::websocket::stream that checks every incoming
// frame header (FrameHeaderScanner) and fails the read that would deliver a
// frame over the limit, before its payload is read. It can also serve bytes
// that were read from the socket before the connection was handed over, and
// can swallow writes, so that the WebSocket layer can be brought into its
// open state with a handshake it believes it has sent while the real 101
// answer was written by the HTTP layer.
template <class NextLayer>
class FrameLimitStream {
  public:
    using next_layer_type = NextLayer;
    using executor_type = typename NextLayer::executor_type;

    explicit FrameLimitStream(NextLayer next, std::string already_read = {},
                              std::uint64_t max_payload = kMaxFramePayload)
        : next_(std::move(next)), pending_(std::move(already_read)), scanner_(max_payload) {}

    FrameLimitStream(FrameLimitStream&&) = default;
    FrameLimitStream& operator=(FrameLimitStream&&) = default;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    // While set, writes report success without sending anything.
    void swallow_writes(bool on) { swallow_writes_ = on; }

    // How many bytes the layer below has taken from this stream's writes, in
    // all; readable from any thread while the stream exists.
    std::shared_ptr<const std::atomic<std::uint64_t>> bytes_written() const { return written_; }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return boost::asio::async_compose<ReadToken, void(boost::beast::error_code, std::size_t)>(
            ReadSomeOp<MutableBufferSequence>{*this, buffers}, token, next_);
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return boost::asio::async_compose<WriteToken, void(boost::beast::error_code, std::size_t)>(
            WriteSomeOp<ConstBufferSequence>{*this, buffers}, token, next_);
    }

  private:
    static boost::beast::error_code frame_too_big() {
        return boost::system::errc::make_error_code(boost::system::errc::message_size);
    }

    // Runs the scanner over the first `size` bytes of `buffers`; returns how
    // many may be delivered.
    template <class Buffers>
    std::size_t check(const Buffers& buffers, std::size_t size) {
        std::size_t passed = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && size > 0; ++it) {
            boost::asio::const_buffer chunk(*it);
            const std::size_t part = std::min(chunk.size(), size);
            const std::size_t ok =
                scanner_.scan(static_cast<const unsigned char*>(chunk.data()), part);
            passed += ok;
            if (scanner_.failed()) break;
            size -= part;
        }
        return passed;
    }

    template <class Buffers>
    struct ReadSomeOp {
        FrameLimitStream& stream;
        Buffers buffers;
        enum { starting, reading, finishing } state = starting;
        boost::beast::error_code result{};
        std::size_t transferred = 0;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
            switch (state) {
                case starting:
                    if (stream.scanner_.failed()) {
                        result = frame_too_big();
                        return finish_later(self);
                    }
                    if (stream.pending_offset_ < stream.pending_.size()) {
                        const std::string_view rest =
                            std::string_view(stream.pending_).substr(stream.pending_offset_);
                        n = boost::asio::buffer_copy(buffers,
                                                     boost::asio::buffer(rest.data(), rest.size()));
                        stream.pending_offset_ += n;
                        if (stream.pending_offset_ == stream.pending_.size()) {
                            std::string().swap(stream.pending_);
                            stream.pending_offset_ = 0;
                        }
                        deliver(n);
                        return finish_later(self);
                    }
                    state = reading;
                    stream.next_.async_read_some(buffers, std::move(self));
                    return;
                case reading:
                    if (ec) return self.complete(ec, n);
                    deliver(n);
                    return self.complete(result, transferred);
                case finishing:
                    return self.complete(result, transferred);
            }
        }

        void deliver(std::size_t n) {
            transferred = stream.check(buffers, n);
            if (stream.scanner_.failed() && transferred == 0) result = frame_too_big();
        }

        // A completion must never run inside the initiating call.
        template <class Self>
        void finish_later(Self& self) {
            state = finishing;
            boost::asio::post(std::move(self));
        }
    };

    template <class Buffers>
    struct WriteSomeOp {
        FrameLimitStream& stream;
        Buffers buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
            if (started) {
                stream.written_->fetch_add(n, std::memory_order_relaxed);
                return self.complete(ec, n);
            }
            started = true;
            if (stream.swallow_writes_) {
                boost::asio::post(boost::asio::append(std::move(self), boost::beast::error_code{},
                                                      boost::asio::buffer_size(buffers)));
                return;
            }
            stream.next_.async_write_some(buffers, std::move(self));
        }
    };

    NextLayer next_;
    std::string pending_;
    std::size_t pending_offset_ = 0;
    FrameHeaderScanner scanner_;
    bool swallow_writes_ = false;
    std::shared_ptr<std::atomic<std::uint64_t>> written_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The WebSocket layer closes a connection through these; the frame checks have
// no part in it, so they go straight to the layer below.
template <class NextLayer>
void teardown(boost::beast::role_type role, FrameLimitStream<NextLayer>& stream,
              boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, FrameLimitStream<NextLayer>& stream,
                    TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace kestrovan
