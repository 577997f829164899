// The threads for blocking work (loading, generation), apart from those that serve connections.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/error.h"

namespace kestrovan {

// Threads for blocking work (model loading, generation), kept apart from the
// threads that serve connections so that a long generation never holds up a
// request.
//
// Work goes to the thread that became idle most recently. llama.cpp's CPU
// backend keeps a team of OpenMP worker threads for each thread that calls
// into it; when consecutive generations run on the same thread they find that
// team ready, where a new thread would build a team of its own (more threads,
// colder caches, about a fifth slower generation measured with 64 threads
// taking turns). Concurrent work still spreads over as many threads as it
// needs, up to the limit; beyond it, work waits for a thread in arrival order.
class BlockingPool {
  public:
    // One piece of work; it must not throw.
    class Task {
      public:
        virtual ~Task() = default;
        virtual void run() = 0;
    };

    explicit BlockingPool(std::size_t thread_limit);
    ~BlockingPool();

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::unique_ptr<Task> task);

    template <class Function>
    void post_function(Function function) {
        struct FunctionTask final : Task {
            explicit FunctionTask(Function f) : function(std::move(f)) {}
            void run() override { function(); }
            Function function;
        };
        post(std::make_unique<FunctionTask>(std::move(function)));
    }

    // Threads started so far; they are started as work needs them.
    std::size_t threads_started() const;
    // Threads waiting for work.
    std::size_t idle_threads() const;
    // Whether no work runs or waits: every thread started is waiting for work.
    bool idle() const;

  private:
    struct Worker {
        std::condition_variable wake;
        std::unique_ptr<Task> task;
    };

    void serve(Worker& worker);

    const std::size_t thread_limit_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    std::vector<Worker*> idle_;  // the most recently idle last
    std::deque<std::unique_ptr<Task>> waiting_;
};

// The process-wide pool for blocking work.
BlockingPool& blocking_pool();

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its
// own executor with the result. A fault inside `work` (an exception escaping
// it) comes back as an error value carrying the fault's description.
//
// The work and its result live in a state shared by the worker and the
// awaiting coroutine, so a coroutine that is destroyed while it waits (its
// runtime shut down, say) leaves nothing behind that the worker would still
// write to. Once it has handed the result over, the worker no longer touches
// the caller's executor: the guard that keeps the executor running goes with
// the resumption.
template <class Work>
auto run_blocking(Work work) -> boost::asio::awaitable<Result<std::invoke_result_t<Work&>>> {
    namespace net = boost::asio;
    using Value = std::invoke_result_t<Work&>;
    struct Shared {
        explicit Shared(Work w) : work(std::move(w)) {}
        Work work;
        std::optional<Value> value;
        std::exception_ptr fault;
    };
    auto shared = std::make_shared<Shared>(std::move(work));
    auto executor = co_await net::this_coro::executor;
    co_await net::async_initiate<decltype(net::use_awaitable), void()>(
        [shared, executor](auto handler) {
            blocking_pool().post_function([shared, handler = std::move(handler),
                                           guard = net::make_work_guard(executor),
                                           executor]() mutable {
                try {
                    shared->value.emplace(shared->work());
                } catch (...) {
                    shared->fault = std::current_exception();
                }
                auto resume_on = net::get_associated_executor(handler, executor);
                net::post(resume_on,
                          [handler = std::move(handler), guard = std::move(guard)]() mutable {
                              guard.reset();
                              std::move(handler)();
                          });
            });
        },
        net::use_awaitable);
    if (shared->fault) {
        try {
            std::rethrow_exception(shared->fault);
        } catch (const std::exception& caught) {
            co_return Error::from(caught.what());
        } catch (...) {
            co_return Error::from("unknown fault");
        }
    }
    co_return std::move(*shared->value);
}

}  // namespace kestrovan
