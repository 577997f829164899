// The bounded queue of generated text pieces between a job and the endpoint that reads them.
#include "engine/token_queue.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrovan {

namespace net = boost::asio;

// A doorbell is a channel of capacity one that carries no data: a full doorbell
// means a wake-up is already pending, so ringing it twice loses nothing. The
// values themselves live in the deque under the mutex, because a channel's
// close() would drop values that are still buffered.
using Doorbell = net::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace detail {

struct TokenQueueState {
    TokenQueueState(net::any_io_executor executor, std::size_t room)
        : capacity(room), value_bell(executor, 1), room_bell(executor, 1) {}

    std::mutex mutex;
    std::deque<std::string> values;
    const std::size_t capacity;
    std::size_t senders = 0;
    // Set under the mutex; read under it, or without it by senders that
    // only ask whether to go on.
    std::atomic<bool> receiver_gone = false;
    // Set when try_push found the queue full; the next value taken calls the watcher.
    bool sender_waits_for_room = false;
    std::function<void()> room_watcher;
    std::uint64_t taken = 0;  // values the receiver has taken
    std::function<std::uint64_t()> taken_probe;

    Doorbell value_bell;  // the receiver waits on it
    Doorbell room_bell;   // asynchronous senders wait on it

    void ring(Doorbell& bell) { bell.try_send(boost::system::error_code{}); }
};

}  // namespace detail

using detail::TokenQueueState;

TokenSender::TokenSender(std::shared_ptr<TokenQueueState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

TokenSender::TokenSender(const TokenSender& other) : state_(other.state_) {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
}

TokenSender& TokenSender::operator=(const TokenSender& other) {
    if (this != &other) {
        TokenSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

TokenSender::TokenSender(TokenSender&& other) noexcept : state_(std::move(other.state_)) {}

TokenSender& TokenSender::operator=(TokenSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

TokenSender::~TokenSender() {
    release();
}

void TokenSender::release() {
    if (!state_) return;
    bool last = false;
    {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
    }
    if (last) state_->ring(state_->value_bell);
    state_.reset();
}

net::awaitable<bool> TokenSender::push(std::string value) {
    if (!state_) co_return false;
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) {
                // Pass the wake-up on to any other sender waiting for room.
                state_->ring(state_->room_bell);
                co_return false;
            }
            if (state_->values.size() < state_->capacity) {
                state_->values.push_back(std::move(value));
                state_->ring(state_->value_bell);
                if (state_->values.size() < state_->capacity) state_->ring(state_->room_bell);
                co_return true;
            }
        }
        co_await state_->room_bell.async_receive(net::use_awaitable);
    }
}

TokenSender::TryPush TokenSender::try_push(const std::string& value) {
    if (!state_) return TryPush::receiver_gone;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return TryPush::receiver_gone;
        if (state_->values.size() >= state_->capacity) {
            state_->sender_waits_for_room = true;
            return TryPush::full;
        }
        state_->values.push_back(value);
    }
    state_->ring(state_->value_bell);
    return TryPush::pushed;
}

bool TokenSender::receiver_gone() const noexcept {
    return !state_ || state_->receiver_gone.load(std::memory_order_acquire);
}

std::uint64_t TokenSender::pieces_taken() const {
    if (!state_) return 0;
    std::function<std::uint64_t()> probe;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->taken_probe) return state_->taken;
        probe = state_->taken_probe;
    }
    return probe();
}

void TokenSender::watch_room(std::function<void()> watcher) {
    if (!state_) return;
    std::function<void()> previous;
    {
        std::lock_guard lock(state_->mutex);
        previous = std::exchange(state_->room_watcher, std::move(watcher));
    }
}

TokenReceiver::TokenReceiver(std::shared_ptr<TokenQueueState> state) : state_(std::move(state)) {}

TokenReceiver::TokenReceiver(TokenReceiver&& other) noexcept : state_(std::move(other.state_)) {}

TokenReceiver& TokenReceiver::operator=(TokenReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

TokenReceiver::~TokenReceiver() {
    close();
}

void TokenReceiver::close() {
    if (!state_) return;
    std::function<void()> watcher;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return;
        state_->receiver_gone.store(true, std::memory_order_release);
        state_->values.clear();
        watcher = state_->room_watcher;
    }
    state_->ring(state_->room_bell);
    state_->ring(state_->value_bell);
    if (watcher) watcher();
}

void TokenReceiver::measure_taken(std::function<std::uint64_t()> probe) {
    if (!state_) return;
    std::function<std::uint64_t()> previous;
    {
        std::lock_guard lock(state_->mutex);
        previous = std::exchange(state_->taken_probe, std::move(probe));
    }
}

net::awaitable<std::optional<std::string>> TokenReceiver::next() {
    if (!state_) co_return std::nullopt;
    for (;;) {
        {
            std::unique_lock lock(state_->mutex);
            if (state_->receiver_gone) co_return std::nullopt;
            if (!state_->values.empty()) {
                std::string value = std::move(state_->values.front());
                state_->values.pop_front();
                ++state_->taken;
                std::function<void()> watcher;
                if (std::exchange(state_->sender_waits_for_room, false)) {
                    watcher = state_->room_watcher;
                }
                lock.unlock();
                state_->ring(state_->room_bell);
                if (watcher) watcher();
                co_return value;
            }
            if (state_->senders == 0) co_return std::nullopt;
        }
        co_await state_->value_bell.async_receive(net::use_awaitable);
    }
}

TokenQueuePair make_token_queue(net::any_io_executor executor, std::size_t capacity) {
    auto state = std::make_shared<TokenQueueState>(std::move(executor), capacity);
    return TokenQueuePair{TokenSender(state), TokenReceiver(state)};
}

}  // namespace kestrovan
