// A lock for coroutines that hands itself to waiters in arrival order without holding a thread.
#include "engine/async_mutex.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrovan {

namespace net = boost::asio;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
}

net::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    std::shared_ptr<Turn> turn;
    {
        std::lock_guard lock(state_mutex_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        turn = std::make_shared<Turn>(co_await net::this_coro::executor, 1);
        waiters_.push_back(turn);
    }
    co_await turn->async_receive(net::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    std::shared_ptr<Turn> next;
    {
        std::lock_guard lock(state_mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next->try_send(boost::system::error_code{});
}

}  // namespace kestrovan
