// Waiting, without holding a thread, for a value another thread hands back to the coroutine.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrovan {

// Calls `start` with a hand-back, a copyable function taking a T that some
// thread calls once, and suspends the awaiting coroutine, holding no thread,
// until it is called; the coroutine then resumes on its own executor with
// the value.
//
// The value lives in a state shared by the hand-back and the coroutine, so
// a coroutine destroyed while it waits (its runtime shut down, say) leaves
// nothing behind that the other thread would still write to. Once it has
// handed the value over, that thread no longer touches the caller's
// executor: the guard that keeps the executor running goes with the
// resumption.
template <class T, class Start>
boost::asio::awaitable<T> await_hand_back(Start start) {
    namespace net = boost::asio;
    auto value = std::make_shared<std::optional<T>>();
    const net::any_io_executor executor = co_await net::this_coro::executor;
    co_await net::async_initiate<decltype(net::use_awaitable), void()>(
        [&start, value, executor](auto handler) {
            using Handler = std::decay_t<decltype(handler)>;
            auto resume = std::make_shared<Handler>(std::move(handler));
            auto guard = std::make_shared<net::executor_work_guard<net::any_io_executor>>(executor);
            std::move(start)([value, resume, guard, executor](T handed) {
                value->emplace(std::move(handed));
                auto resume_on = net::get_associated_executor(*resume, executor);
                net::post(resume_on,
                          [handler = std::move(*resume), work = std::move(*guard)]() mutable {
                              work.reset();
                              std::move(handler)();
                          });
            });
        },
        net::use_awaitable);
    co_return std::move(**value);
}

}  // namespace kestrovan
