// One way to start a job for every endpoint: its text pieces, then its outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/engine.h"
#include "engine/error.h"
#include "engine/job_failure.h"
#include "engine/token_queue.h"

namespace kestrovan {

// How a job ended: success, or a typed failure.
using JobOutcome = Result<Ok, JobFailure>;

namespace detail {
struct JobOutcomeSlot;
}

// The receiving end of one job: its pieces in order, then its outcome.
class JobAnswer {
  public:
    JobAnswer(TokenReceiver pieces, std::shared_ptr<detail::JobOutcomeSlot> outcome);
    JobAnswer(JobAnswer&&) noexcept;
    JobAnswer& operator=(JobAnswer&&) noexcept;
    ~JobAnswer();

    // The next piece of generated text, or nullopt once the job has ended
    // (its outcome is known then) or the answer has been closed.
    boost::asio::awaitable<std::optional<std::string>> next_piece();

    // How the job ended; nullopt while it runs. The job records it before it
    // lets go of the queue, so once next_piece has returned nullopt without a
    // close it is there.
    std::optional<JobOutcome> outcome() const;

    // How many of the pieces the client has taken in turn (see
    // TokenReceiver::measure_taken): what tells a slow reader from a stuck one.
    void measure_taken(std::function<std::uint64_t()> probe) {
        pieces_.measure_taken(std::move(probe));
    }

    // Stops listening: the generation stops at the scheduler's next turn
    // (a history call in progress is cut short), and the job still stores
    // what it had. Destroying the answer does the same.
    void close();

  private:
    TokenReceiver pieces_;
    std::shared_ptr<detail::JobOutcomeSlot> outcome_;
};

// Starts a job on `executor`: logs "Starting inference for prompt length:
// ...", obtains the model, has the engine's scheduler generate the answer to
// `prompt` in the session `session_id` ("default" when absent) with the
// session's history and the engine's llama.cpp calls as they are now, stores
// the grown history and logs "Inference complete.". The job runs on its own;
// the answer only listens to it.
JobAnswer start_job(boost::asio::any_io_executor executor, std::shared_ptr<Engine> engine,
                    std::string prompt, std::optional<std::string> session_id);

}  // namespace kestrovan
