// The engine as tests use it: the process's one backend, fresh engines, jobs read to their end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/engine.h"
#include "engine/job.h"
#include "engine/llama_backend.h"
#include "engine/slot_store.h"

namespace kestrovan::testing {

// llama.cpp is initialised once per process; tests running one after another
// share the handle while any of them (or an engine, or a model) holds it.
std::shared_ptr<LlamaBackend> shared_test_backend();

// A fresh engine: empty model slot and sessions, the given model path.
std::shared_ptr<Engine> make_test_engine(std::string model_path = "models/absent.gguf",
                                         WarmLimits warm_limits = default_warm_limits(),
                                         StuckReaderRule stuck_reader_rule = kStuckReaderBound);

// What one job delivered: its pieces in order, and how it ended.
struct JobRun {
    JobOutcome outcome = Ok{};
    std::vector<std::string> pieces;
};

// Reads a job's answer to its end.
boost::asio::awaitable<JobRun> read_job(JobAnswer answer);

// Starts one job and reads it to its end, on a context of its own.
JobRun run_job(std::shared_ptr<Engine> engine, std::string prompt,
               std::optional<std::string> session_id);

// Runs `work` on a thread confined to two processors of those this process
// may use, and waits for it: a scheduler thread started from it inherits the
// confinement and decodes with one thread.
void on_two_processors(const std::function<void()>& work);

}  // namespace kestrovan::testing
