// The one thread that makes every llama.cpp decode call: slots of one shared context, batched
// steps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/error.h"
#include "engine/generation.h"
#include "engine/llama_calls.h"
#include "engine/llama_handles.h"
#include "engine/reader_pace.h"
#include "engine/slot_store.h"
#include "engine/thread_policy.h"

namespace kestrovan {

// Serves every generation of the engine from one thread and one llama.cpp
// context. The context has a fixed number of slots (SlotStore), each a
// sequence with a KV stream of its own, with flash attention and an f16
// cache (shared_context_params). With these settings a sequence's numbers
// depend neither on what the other streams hold nor on the thread count.
// Whether they also do not depend on how many sequences share a step is
// measured when the model is loaded: a short self-check (check_batched_steps,
// through LlamaCalls::check_steps, run by load_checked_model), in a context
// of the same settings made for it and freed at once, decodes steps in the
// slots alone and then together and compares the logits bit for bit; steps
// share a decode only if all were equal (GenerationRequest::
// steps_share_decodes). Either way every answer is bit for bit the one it
// gets alone.
//
// Each turn of the loop admits waiting generations to free slots in arrival
// order, makes history calls (at most kHistoryCall tokens each, at most one
// per slot, for the slots still decoding their history in the order they
// were admitted, while the turn's calls hold at most kHistoryCall tokens in
// all; the first is always made; calls shorter than kSharedCallLimit share
// one decode where steps may) and then one step: a single decode of one
// token for every generation that has one ready (or, when the self-check
// found batched steps inexact, one decode each). A newcomer's history
// decode thus alternates with the others' steps instead of freezing them. A
// generation whose reader is slow is parked and takes no steps until there
// is room; one whose reader has gone is stopped at the next turn, and a
// history call of it in progress is cut short. A generation whose client
// falls the stuck-reader bound behind it (StuckReaderRule: what the client
// has taken, as its queue's receiving side reports it, against the time the
// answer waited) ends as if its reader had left, so that a handful of stuck
// clients cannot hold every slot; a waiting generation whose reader leaves
// is dropped before it costs a slot.
//
// When a turn has nothing to decode, the compute threads of the context are
// let sleep before the scheduler waits (LlamaCalls::rest_threads). Before a
// turn's decodes the thread count follows what other work leaves of the
// processors (ThreadPolicy, from LlamaCalls::read_load), at most the count
// of a quiet machine, one more for history calls while the machine is quiet
// and no answer is being read; no number of any answer depends on it. Each
// change of the count is one line on standard error.
//
// The thread starts with the first generation; the context is created when
// the first generation is admitted, for its model (or taken over from the
// loader, which makes it while the model's self-check runs), and replaced
// when one of another model is admitted while no slot is in use.
// How far a reader may fall behind its waiting answer (see StuckReaderRule).
inline constexpr std::chrono::milliseconds kStuckReaderBound = std::chrono::seconds(30);

class Scheduler {
  public:
    explicit Scheduler(SlotStore& store, StuckReaderRule stuck_reader_rule = kStuckReaderBound);
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Runs `request` to its end and resumes the caller on its own executor
    // with the grown history, or with "Context init failed", "Batch decode
    // failed", "Final history decode failed" or "Join error" over its cause.
    // No thread is held while it waits.
    boost::asio::awaitable<Result<TokenHistory>> generate(GenerationRequest request);

    // Generations handed over and not yet admitted to a slot.
    std::size_t waiting() const;

    // Whether every generation handed over has been handed back to its caller.
    bool idle() const;

    // The context this scheduler would make for `model` (its slots, the
    // quiet machine's threads), made with `calls` on the calling thread, so
    // that the loader can make it while it checks the model; the first
    // admission of a generation of `model` takes it (GenerationRequest::
    // prepared_context) instead of making its own. Null if it cannot be made.
    llama_context_ptr make_context_for(llama_model* model, const LlamaCalls& calls);

  private:
    using Done = std::function<void(Result<TokenHistory>)>;

    struct Waiting {
        GenerationRequest request;
        Done done;
    };

    struct Active {
        std::unique_ptr<Generation> generation;
        Done done;
        std::uint64_t admitted = 0;  // admission order
        ReaderPace pace;             // how far its client has fallen behind
    };

    // What the jobs' threads share with the scheduler's thread, and what
    // readers ring when they make room or leave; held by every room watcher,
    // so that a late ring never reaches a destroyed scheduler.
    struct Shared {
        std::mutex mutex;
        std::condition_variable bell;
        bool rung = false;
        bool stopping = false;
        std::deque<Waiting> waiting;
        std::size_t in_flight = 0;  // handed over, result not yet handed back

        void ring();
    };

    void submit(GenerationRequest request, Done done);
    void run();
    void wait_for_bell();

    void drop_departed_waiting();
    void stop_departed();
    void retry_parked();
    void stop_stuck();
    void admit();
    void admit_one(Waiting& next);
    Status make_context(const GenerationRequest& request);
    llama_context_params context_params(std::size_t slots, int threads);
    // Sets the thread counts of the turn's decodes from a new reading, if any.
    void adapt_threads();
    // Sets the context's counts for the next decode, of one row and of several,
    // and whether its threads yield while they wait.
    void use_threads(int threads, int batch_threads);
    // A history call: the positions decoded() … end − 1 of the generation in `slot`.
    struct HistoryCall {
        std::size_t slot;
        std::size_t end;
    };
    bool decode_history();
    // Makes `calls` in one decode.
    void history_calls(const std::vector<HistoryCall>& calls);
    bool step();
    void decode_step(const std::vector<std::size_t>& slots);
    void finish(std::size_t slot);
    void fail(std::size_t slot, Error error);
    // Ends the generation in `slot`: the slot is kept with `kept`, the tokens
    // its history decode wrote, or emptied without; then the caller is handed
    // `result`.
    void close_slot(std::size_t slot, std::optional<std::vector<llama_token>> kept,
                    Result<TokenHistory> result);
    void stop_everything();

    static bool abort_requested(void* scheduler);

    SlotStore& store_;
    const StuckReaderRule stuck_reader_rule_;
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::once_flag started_;

    // The scheduler thread's own.
    SharedModel model_;  // outlives the context made from it
    llama_context_ptr context_;
    std::vector<std::unique_ptr<Active>> slots_;
    Batch batch_;
    std::uint64_t admissions_ = 0;
    // The counts for the turn's decodes; and the counts the context has now,
    // of one row and of several (none until its first decode).
    ThreadPolicy thread_policy_;
    std::optional<std::pair<int, int>> context_threads_;
    // From the calls that created the context.
    std::function<std::optional<ProcessorTimes>()> read_load_;
    // Lets the context's compute threads sleep; from the calls that created it.
    std::function<void(int threads)> rest_threads_;
    // Whether a decode was made since the compute threads were last let
    // sleep, and the most threads the decodes since then could have used.
    bool threads_awake_ = false;
    int awake_threads_ = 1;
    // Whether the context's steps may share one decode, as the model's
    // self-check found when it was loaded; if not, each ready slot's step is a decode of
    // its own, which takes the same kernels as a generation alone.
    bool steps_share_decodes_ = false;
    // The readers of the history calls being decoded; read by the abort
    // callback on llama.cpp's threads while the pointer to them is set.
    std::vector<const TokenSender*> call_readers_;
    std::atomic<const std::vector<const TokenSender*>*> history_call_readers_ = nullptr;
    std::atomic<bool> stopping_ = false;

    std::jthread thread_;  // last: it goes first
};

}  // namespace kestrovan
