// The threads for blocking work (loading, tokenising), apart from those that serve connections.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/error.h"
#include "engine/hand_back.h"

namespace kestrovan {

// Threads for blocking work (model loading, tokenising prompts), kept apart from the threads
// that serve connections so that a long load never holds up a request.
//
// Work goes to the thread that became idle most recently, so that work
// arriving one piece after another is served by one thread: llama.cpp's CPU
// backend keeps a team of OpenMP worker threads for each thread that calls
// into it. Concurrent work still spreads over as many threads as it needs,
// up to the limit; beyond it, work waits for a thread in arrival order.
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
// own executor with the result (see await_hand_back). A fault inside `work`
// (an exception escaping it) comes back as an error value carrying the
// fault's description.
template <class Work>
auto run_blocking(Work work) -> boost::asio::awaitable<Result<std::invoke_result_t<Work&>>> {
    using Outcome = Result<std::invoke_result_t<Work&>>;
    return await_hand_back<Outcome>([work = std::move(work)](auto hand_back) mutable {
        blocking_pool().post_function(
            [work = std::move(work), hand_back = std::move(hand_back)]() mutable {
                try {
                    hand_back(Outcome(work()));
                } catch (const std::exception& caught) {
                    hand_back(Outcome(Error::from(caught.what())));
                } catch (...) {
                    hand_back(Outcome(Error::from("unknown fault")));
                }
            });
    });
}

}  // namespace kestrovan
