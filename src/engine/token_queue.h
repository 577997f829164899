// The bounded queue of generated text pieces between a job and the endpoint that reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kestrovan {

namespace detail {
struct TokenQueueState;
}

struct TokenQueuePair;
TokenQueuePair make_token_queue(boost::asio::any_io_executor executor, std::size_t capacity);

// A sending end of a token queue. Copies are further sending ends; the
// receiver sees the end of the stream once every sending end is gone and the
// queue is drained.
class TokenSender {
  public:
    TokenSender(const TokenSender& other);
    TokenSender& operator=(const TokenSender& other);
    TokenSender(TokenSender&& other) noexcept;
    TokenSender& operator=(TokenSender&& other) noexcept;
    ~TokenSender();

    // Waits asynchronously while the queue is full. Returns false, dropping the
    // value, once the receiving end is gone.
    boost::asio::awaitable<bool> push(std::string value);

    enum class TryPush { pushed, full, receiver_gone };

    // Pushes without waiting: the value goes in only when the result is
    // `pushed`. After `full`, the room watcher is called once the receiver
    // has taken a value.
    TryPush try_push(const std::string& value);

    // `watcher` is called, on the receiver's thread and outside the queue's
    // lock, when a value is taken after a try_push found the queue full, and
    // when the receiver goes. An empty function stops the calls. The watcher
    // must not call back into this queue.
    void watch_room(std::function<void()> watcher);

    // Whether the receiving end has been closed (or destroyed), so that every
    // later push fails. Cheap and safe from any thread, without a lock: the
    // generation polls it between steps and llama.cpp between the nodes of a
    // graph. True for a sending end that has been released or moved from.
    bool receiver_gone() const noexcept;

    // How many pieces the client at the far end has taken: as the receiving
    // side measures it (TokenReceiver::measure_taken), or else how many
    // values the receiver has taken from the queue. Safe from any thread.
    std::uint64_t pieces_taken() const;

    // Gives up this sending end before the object itself goes.
    void release();

  private:
    friend TokenQueuePair make_token_queue(boost::asio::any_io_executor, std::size_t);
    explicit TokenSender(std::shared_ptr<detail::TokenQueueState> state);
    std::shared_ptr<detail::TokenQueueState> state_;
};

// The one receiving end. Destroying it (or calling close) makes every later
// push fail, wakes asynchronous senders waiting for room and calls the room
// watcher.
class TokenReceiver {
  public:
    TokenReceiver(TokenReceiver&& other) noexcept;
    TokenReceiver& operator=(TokenReceiver&& other) noexcept;
    TokenReceiver(const TokenReceiver&) = delete;
    TokenReceiver& operator=(const TokenReceiver&) = delete;
    ~TokenReceiver();

    // The next value in order, or nullopt once every sending end is gone and
    // the queue is empty, or once the receiver has been closed.
    boost::asio::awaitable<std::optional<std::string>> next();

    // Closes the queue for senders. Safe from any thread, also while another
    // coroutine waits in next(), which then returns nullopt.
    void close();

    // How many of the values taken the client has taken in turn, in all: a
    // transport that hands values on through buffers of its own (a socket's
    // send queue) reports what has left them, since a value taken from the
    // queue may still wait there for a client that reads nothing. Called by
    // senders' threads, outside the queue's lock; it must be cheap and must
    // not call back into this queue. An empty function goes back to counting
    // the values taken from the queue.
    void measure_taken(std::function<std::uint64_t()> probe);

  private:
    friend TokenQueuePair make_token_queue(boost::asio::any_io_executor, std::size_t);
    explicit TokenReceiver(std::shared_ptr<detail::TokenQueueState> state);
    std::shared_ptr<detail::TokenQueueState> state_;
};

struct TokenQueuePair {
    TokenSender sender;
    TokenReceiver receiver;
};

inline constexpr std::size_t kTokenQueueCapacity = 100;

// A queue with room for `capacity` values; the receiver's waits run on `executor`.
TokenQueuePair make_token_queue(boost::asio::any_io_executor executor,
                                std::size_t capacity = kTokenQueueCapacity);

}  // namespace kestrovan
