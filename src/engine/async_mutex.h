// A lock for coroutines that hands itself to waiters in arrival order without holding a thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace kestrovan {

// A mutual-exclusion lock for coroutines: a waiter is suspended without
// holding a thread, and waiters get the lock in the order they asked for it.
class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        void unlock();

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();

  private:
    using Turn = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    // Each waiter waits on a channel of its own; the lock is handed over by
    // ringing the first waiter's channel, so it never appears free in between.
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& executor) : turn(executor, 1) {}
        Turn turn;
        bool handed = false;  // under state_mutex_
    };

    void unlock();
    // A waiter whose coroutine is destroyed before it took the lock: it
    // leaves the queue, or passes on the lock that was handed to it.
    void abandon(const std::shared_ptr<Waiter>& waiter);

    std::mutex state_mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace kestrovan
