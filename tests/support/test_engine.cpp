// The engine as tests use it: the process's one backend, fresh engines, jobs read to their end.
#include "support/test_engine.h"

#include <sched.h>

#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

namespace kestrovan::testing {

namespace net = boost::asio;

// Runs engine jobs to completion for tests that are not coroutines themselves. run_job drives a
// private io_context on the calling thread, where a coroutine starts the job and read_job drains
// its answer. Engines made here share one backend, tracked by a weak pointer: it lives while
// someone holds it, and a later call makes a new one.
std::shared_ptr<LlamaBackend> shared_test_backend() {
    static std::mutex mutex;
    static std::weak_ptr<LlamaBackend> current;
    // Held across both the check and the init, so two threads cannot each find no backend and
    // initialise it twice.
    std::lock_guard lock(mutex);
    if (auto held = current.lock()) return held;
    auto made = LlamaBackend::init();
    if (!made) throw std::runtime_error("llama.cpp backend: " + made.error().chain());
    current = made.value();
    return made.value();
}

std::shared_ptr<Engine> make_test_engine(std::string model_path, WarmLimits warm_limits,
                                         StuckReaderRule stuck_reader_rule) {
    return std::make_shared<Engine>(shared_test_backend(), std::move(model_path), warm_limits,
                                    stuck_reader_rule);
}

net::awaitable<JobRun> read_job(JobAnswer answer) {
    JobRun run;
    while (std::optional<std::string> piece = co_await answer.next_piece()) {
        run.pieces.push_back(std::move(*piece));
    }
    // Asked for only once next_piece() has run dry; a missing outcome at that point is an error,
    // not an empty run.
    std::optional<JobOutcome> outcome = answer.outcome();
    if (!outcome) throw std::runtime_error("the answer ended before the job did");
    run.outcome = std::move(*outcome);
    co_return run;
}

JobRun run_job(std::shared_ptr<Engine> engine, std::string prompt,
               std::optional<std::string> session_id) {
    net::io_context context;
    std::optional<JobRun> run;
    net::co_spawn(
        context,
        [&]() -> net::awaitable<void> {
            run = co_await read_job(start_job(co_await net::this_coro::executor, std::move(engine),
                                              std::move(prompt), std::move(session_id)));
        },
        [](std::exception_ptr fault) {
            // Rethrown inside the completion handler, the exception leaves through context.run()
            // and so reaches run_job's caller.
            if (fault) std::rethrow_exception(fault);
        });
    context.run();
    if (!run) throw std::runtime_error("the job did not finish");
    return std::move(*run);
}

void on_two_processors(const std::function<void()>& work) {
    // The affinity is set on this temporary thread, so the caller's own stays as it was.
    std::thread confined([&] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            cpu_set_t two;
            CPU_ZERO(&two);
            // Takes the lowest-numbered allowed processors: from {2, 5, 7} it keeps {2, 5}, and
            // from a single one just that.
            for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &two);
                    ++kept;
                }
            }
            sched_setaffinity(0, sizeof two, &two);
        }
        work();
    });
    confined.join();
}

}  // namespace kestrovan::testing
