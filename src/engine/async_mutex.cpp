// A lock for coroutines that hands itself to waiters in arrival order without holding a thread.
#include "engine/async_mutex.h"

#include <memory>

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
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(state_mutex_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        waiter = std::make_shared<Waiter>(co_await net::this_coro::executor);
        waiters_.push_back(waiter);
    }
    // A coroutine may be destroyed while it waits (its runtime shut down):
    // the lock must not stay with a waiter that will never release it.
    struct LeaveUnlessTaken {
        AsyncMutex* mutex;
        std::shared_ptr<Waiter> waiter;
        bool taken = false;
        ~LeaveUnlessTaken() {
            if (!taken) mutex->abandon(waiter);
        }
    } leave{this, waiter};
    co_await waiter->turn.async_receive(net::use_awaitable);
    leave.taken = true;
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(state_mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->handed = true;
    }
    next->turn.try_send(boost::system::error_code{});
}

void AsyncMutex::abandon(const std::shared_ptr<Waiter>& waiter) {
    {
        std::lock_guard lock(state_mutex_);
        if (!waiter->handed) {
            std::erase(waiters_, waiter);
            return;
        }
    }
    unlock();
}

}  // namespace kestrovan
