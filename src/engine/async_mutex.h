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

    void unlock();

    std::mutex state_mutex_;
    bool locked_ = false;
    // Each waiter waits on a channel of its own; the lock is handed over by
    // ringing the first waiter's channel, so it never appears free in between.
    std::deque<std::shared_ptr<Turn>> waiters_;
};

}  // namespace kestrovan
