#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/error.h"

namespace kestrovan {

// The process-wide pool for blocking work (model loading, generation), kept
// apart from the threads that serve connections so that a long generation
// never holds up a request.
boost::asio::thread_pool& blocking_pool();

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its
// own executor with the result. A fault inside `work` (an exception escaping
// it) comes back as an error value carrying the fault's description.
template <class Work>
auto run_blocking(Work work) -> boost::asio::awaitable<Result<std::invoke_result_t<Work&>>> {
    using Value = std::invoke_result_t<Work&>;
    std::optional<Value> value;
    try {
        value = co_await boost::asio::co_spawn(
            blocking_pool().get_executor(),
            [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Value>> {
                co_return std::optional<Value>(work());
            },
            boost::asio::use_awaitable);
    } catch (const std::exception& fault) {
        co_return Error::from(fault.what());
    } catch (...) {
        co_return Error::from("unknown fault");
    }
    co_return std::move(*value);
}

}  // namespace kestrovan
