// The one thread that makes every llama.cpp decode call: slots of one shared context, batched
// steps.
#include "engine/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/activity_log.h"
#include "common/standard_error.h"
#include "engine/barrier_waits.h"
#include "engine/context_settings.h"
#include "engine/hand_back.h"
#include "engine/history_layout.h"
#include "engine/machine.h"
#include "engine/prepared_context.h"

namespace kestrovan {

namespace net = boost::asio;

namespace {

// Runs one of the llama.cpp calls a job brought. A fault escaping it comes
// back as "Join error" over the fault's description.
template <class Call>
auto guarded(Call call) -> Result<decltype(call())> {
    try {
        return call();
    } catch (const std::exception& caught) {
        return Error::from(caught.what()).wrap("Join error");
    } catch (...) {
        return Error::from("unknown fault").wrap("Join error");
    }
}

Error decode_failure(std::int32_t code, std::string outer) {
    return Error::from("llama_decode returned " + std::to_string(code)).wrap(std::move(outer));
}

}  // namespace

void Scheduler::Shared::ring() {
    {
        std::lock_guard lock(mutex);
        rung = true;
    }
    bell.notify_one();
}

Scheduler::Scheduler(SlotStore& store, StuckReaderRule stuck_reader_rule)
    : store_(store), stuck_reader_rule_(stuck_reader_rule), batch_(kHistoryCall) {}

Scheduler::~Scheduler() {
    stopping_ = true;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->bell.notify_one();
    if (thread_.joinable()) thread_.join();
}

net::awaitable<Result<TokenHistory>> Scheduler::generate(GenerationRequest request) {
    return await_hand_back<Result<TokenHistory>>(
        [this, request = std::move(request)](Done hand_back) mutable {
            submit(std::move(request), std::move(hand_back));
        });
}

bool Scheduler::idle() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->in_flight == 0;
}

std::size_t Scheduler::waiting() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->waiting.size();
}

void Scheduler::submit(GenerationRequest request, Done done) {
    std::call_once(started_, [this] { thread_ = std::jthread([this] { run(); }); });
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->in_flight;
        // Counted out once the caller has been handed its result.
        Done counted = [shared = shared_, done = std::move(done)](Result<TokenHistory> result) {
            done(std::move(result));
            std::lock_guard counting(shared->mutex);
            --shared->in_flight;
        };
        // A reader that leaves while its generation waits rings, so that the
        // generation is dropped at once, also while the scheduler sleeps.
        request.sender.watch_room([shared = shared_] { shared->ring(); });
        shared_->waiting.push_back(Waiting{std::move(request), std::move(counted)});
        shared_->rung = true;
    }
    shared_->bell.notify_one();
}

void Scheduler::run() {
    for (;;) {
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->stopping) break;
            // Whatever rings from here on is seen before the thread sleeps.
            shared_->rung = false;
        }
        drop_departed_waiting();
        stop_departed();
        retry_parked();
        stop_stuck();
        admit();
        adapt_threads();
        const bool called = decode_history();
        const bool stepped = step();
        if (!called && !stepped) {
            // Nothing to decode until something rings: the compute threads
            // sleep now rather than spin through their wait (once; waking
            // them only to send them back to sleep would cost more): every
            // thread the decodes since the last rest woke, whatever count
            // this turn chose.
            if (threads_awake_ && rest_threads_) rest_threads_(awake_threads_);
            threads_awake_ = false;
            wait_for_bell();
            thread_policy_.forget_reading();
        }
    }
    stop_everything();
}

void Scheduler::wait_for_bell() {
    // A parked generation's reader may never take anything again: the
    // scheduler wakes when the first of them would be the bound behind, and
    // looks at least every look interval, so that what a reader took
    // meanwhile is credited about when it was taken.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    const auto look_by = std::chrono::steady_clock::now() + stuck_reader_rule_.look_interval();
    for (const auto& active : slots_) {
        if (active && active->generation->phase() == Generation::Phase::parked) {
            const auto due = std::min(active->pace.due(), look_by);
            if (!deadline || due < *deadline) deadline = due;
        }
    }
    std::unique_lock lock(shared_->mutex);
    const auto rung = [&] { return shared_->rung || shared_->stopping; };
    if (deadline) {
        shared_->bell.wait_until(lock, *deadline, rung);
    } else {
        shared_->bell.wait(lock, rung);
    }
}

void Scheduler::drop_departed_waiting() {
    std::vector<Waiting> departed;
    {
        std::lock_guard lock(shared_->mutex);
        auto& waiting = shared_->waiting;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->request.sender.receiver_gone()) {
                departed.push_back(std::move(*it));
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Ended as a generation whose reader left before its first piece: the
    // history to decode is stored, and no slot, kept conversation or decode
    // is spent on it.
    for (Waiting& left : departed) {
        log_info(kReaderGoneLine);
        left.request.sender.watch_room({});
        left.request.sender.release();
        left.done(std::move(left.request.history));
    }
}

void Scheduler::stop_departed() {
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
        if (slots_[slot] && slots_[slot]->generation->sender().receiver_gone()) {
            slots_[slot]->generation->stop_for_departed_reader();
            finish(slot);
        }
    }
}

void Scheduler::retry_parked() {
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
        if (!slots_[slot]) continue;
        Generation& generation = *slots_[slot]->generation;
        if (generation.phase() != Generation::Phase::parked) continue;
        generation.retry_delivery();
        if (generation.phase() == Generation::Phase::ended) finish(slot);
    }
}

void Scheduler::stop_stuck() {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
        if (!slots_[slot]) continue;
        Active& active = *slots_[slot];
        Generation& generation = *active.generation;
        active.pace.look(now, generation.sender().pieces_taken(),
                         generation.phase() == Generation::Phase::parked);
        if (active.pace.stuck()) {
            generation.stop_for_stuck_reader(stuck_reader_rule_.bound);
            finish(slot);
        }
    }
}

void Scheduler::admit() {
    for (;;) {
        std::optional<Waiting> next;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->waiting.empty()) return;
            const GenerationRequest& first = shared_->waiting.front().request;
            bool any_in_use = false;
            bool any_free = false;
            for (const auto& slot : slots_) (slot ? any_in_use : any_free) = true;
            // A context of another model is replaced only once no slot is in use.
            const bool admissible =
                context_ && first.model == model_ ? any_free : !context_ || !any_in_use;
            if (!admissible) return;
            next.emplace(std::move(shared_->waiting.front()));
            shared_->waiting.pop_front();
        }
        admit_one(*next);
    }
}

void Scheduler::admit_one(Waiting& next) {
    auto generation = std::make_unique<Generation>(std::move(next.request));
    const std::optional<int> processors = available_processors();
    const int quiet_threads = generation_threads(processors);
    log_info("Initializing context with " + std::to_string(quiet_threads) + " threads...");
    // The count may change here; it changes no number, only the time, and
    // the next decode takes it.
    thread_policy_.set_processors(processors.value_or(quiet_threads + 1), quiet_threads);
    if (!context_ || model_ != generation->request().model) {
        Status made = make_context(generation->request());
        if (!made) {
            generation->sender().release();
            next.done(std::move(made).error());
            return;
        }
    }

    std::optional<SlotStore::Claim> claim = store_.claim(generation->request().session);
    if (!claim) {
        generation->sender().release();
        next.done(Error::from("no free slot").wrap("Context init failed"));
        return;
    }
    const std::size_t slot = claim->slot;
    const auto sequence = static_cast<llama_seq_id>(slot);
    llama_memory_t memory = llama_get_memory(context_.get());
    if (claim->moved_to) {
        // The kept conversation moves to an empty slot: llama.cpp copies the
        // whole stream at the start of the next decode, before anything is
        // written to this one, and the copy's numbers are the original's.
        llama_memory_seq_cp(memory, sequence, static_cast<llama_seq_id>(*claim->moved_to), -1, -1);
    }
    std::size_t reused =
        reusable_prefix(claim->prefilled, generation->history(), llama_n_ubatch(context_.get()));
    if (!llama_memory_seq_rm(memory, sequence, static_cast<llama_pos>(reused), -1)) {
        llama_memory_seq_rm(memory, sequence, -1, -1);
        reused = 0;
    }
    generation->start_prefill(reused);
    log_info("Decoding history (" + std::to_string(generation->history_length()) + " tokens)...");
    generation->sender().watch_room([shared = shared_] { shared->ring(); });
    slots_[slot] = std::make_unique<Active>(Active{std::move(generation), std::move(next.done),
                                                   ++admissions_, ReaderPace(stuck_reader_rule_)});
    // With nothing to decode there are no logits to sample from: the
    // generation ends at once, without a piece.
    if (slots_[slot]->generation->history_length() == 0) {
        slots_[slot]->generation->begin_generation(context_.get(), 0);
        finish(slot);
    }
}

llama_context_params Scheduler::context_params(std::size_t slots, int threads) {
    llama_context_params params = shared_context_params(slots, threads);
    params.abort_callback = &Scheduler::abort_requested;
    params.abort_callback_data = this;
    return params;
}

llama_context_ptr Scheduler::make_context_for(llama_model* model, const LlamaCalls& calls) {
    const llama_context_params params = context_params(store_.slots_for(slot_kv_bytes(model)),
                                                       generation_threads(available_processors()));
    Result<llama_context*> made = guarded([&] { return calls.create_context(model, params); });
    return llama_context_ptr(made ? made.value() : nullptr);
}

Status Scheduler::make_context(const GenerationRequest& request) {
    context_.reset();
    model_.reset();
    slots_.clear();
    const std::size_t slots = store_.lay_out(slot_kv_bytes(request.model.get()));
    slots_.resize(slots);

    steps_share_decodes_ = request.steps_share_decodes;
    llama_context_ptr prepared;
    if (request.prepared_context)
        prepared =
            request.prepared_context->take(request.model.get(), static_cast<std::uint32_t>(slots));
    if (prepared) {
        context_ = std::move(prepared);
    } else {
        const llama_context_params params = context_params(slots, thread_policy_.threads());
        Result<llama_context*> made =
            guarded([&] { return request.calls.create_context(request.model.get(), params); });
        if (!made) return std::move(made).error();
        if (made.value() == nullptr) {
            return Error::from("llama_init_from_model returned no context")
                .wrap("Context init failed");
        }
        context_.reset(made.value());
    }
    // Made with the quiet machine's count, or this turn's: the first decode sets its own.
    context_threads_.reset();
    model_ = request.model;
    rest_threads_ = request.calls.rest_threads;
    read_load_ = request.calls.read_load;
    return Ok{};
}

void Scheduler::adapt_threads() {
    if (!context_ || !read_load_) return;
    const std::optional<ProcessorTimes> reading = read_load_();
    if (!reading) return;
    const int threads_before = thread_policy_.threads();
    const int threads = thread_policy_.next(*reading);
    if (threads == threads_before) return;
    char others[32];
    std::snprintf(others, sizeof others, "%.1f", thread_policy_.others());
    write_standard_error("kestrovan: decoding with " + std::to_string(threads) +
                         (threads == 1 ? " thread" : " threads") + ": other work keeps " + others +
                         " of " + std::to_string(thread_policy_.processors()) +
                         " processors busy\n");
}

void Scheduler::use_threads(int threads, int batch_threads) {
    const std::pair<int, int> counts{threads, batch_threads};
    if (context_threads_ != counts) {
        llama_set_n_threads(context_.get(), threads, batch_threads);
        context_threads_ = counts;
    }
    // Waiting threads spin through their barriers only while the readings
    // find the machine quiet; the first reading that finds other work makes
    // them give way again (barrier_waits.h).
    yield_at_barriers(!thread_policy_.quiet());
    // A thread that a decode of this stretch woke and a later one leaves out
    // still spins through its wait: the rest takes every one of them.
    awake_threads_ =
        std::max(threads_awake_ ? awake_threads_ : 0, std::max(threads, batch_threads));
    threads_awake_ = true;
}

bool Scheduler::decode_history() {
    // Calls for several slots in one turn, in the order they were admitted,
    // one call per slot, while the turn's calls hold at most kHistoryCall
    // tokens in all: clients that arrive together get their first pieces
    // within a turn or two, and the running slots wait no longer for their
    // next step than one full call would make them.
    //
    // Short calls share one decode where steps do, and go first: each of
    // their rows is computed as a step's row is, whatever else the decode
    // holds, and newcomers with short prompts get their first pieces after
    // one pass over the weights instead of one pass each.
    std::vector<bool> called(slots_.size(), false);
    std::vector<HistoryCall> shared;
    std::vector<HistoryCall> apart;
    std::size_t budget = kHistoryCall;
    bool any = false;
    for (;;) {
        std::optional<std::size_t> chosen;
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            if (!called[slot] && slots_[slot] &&
                slots_[slot]->generation->phase() == Generation::Phase::prefilling &&
                (!chosen || slots_[slot]->admitted < slots_[*chosen]->admitted)) {
                chosen = slot;
            }
        }
        if (!chosen) break;
        Generation& next = *slots_[*chosen]->generation;
        // A reader that left since the turn began (or before its admission)
        // costs no call at all.
        if (next.sender().receiver_gone()) {
            next.stop_for_departed_reader();
            finish(*chosen);
            any = true;
            continue;
        }
        const std::size_t size = history_call_sizes(next.history_length(), next.decoded()).front();
        if (any && size > budget) break;
        budget -= std::min(size, budget);
        called[*chosen] = true;
        any = true;
        (steps_share_decodes_ && size < kSharedCallLimit ? shared : apart)
            .push_back(HistoryCall{*chosen, next.decoded() + size});
    }
    if (!shared.empty()) history_calls(shared);
    for (const HistoryCall& call : apart) history_calls({call});
    return any;
}

void Scheduler::history_calls(const std::vector<HistoryCall>& calls) {
    batch_.clear();
    call_readers_.clear();
    std::vector<std::int32_t> last_rows;
    for (const HistoryCall& call : calls) {
        Generation& generation = *slots_[call.slot]->generation;
        const TokenHistory& history = generation.history();
        const std::size_t length = generation.history_length();
        for (std::size_t position = generation.decoded(); position < call.end; ++position) {
            batch_.add(history[position], static_cast<llama_pos>(position),
                       static_cast<llama_seq_id>(call.slot), position + 1 == length);
        }
        last_rows.push_back(batch_.size() - 1);
        call_readers_.push_back(&generation.sender());
    }
    history_call_readers_.store(&call_readers_, std::memory_order_release);
    // History calls take the spare processor only while no answer is being
    // read: a client that reads pieces and the threads that send them would
    // share a processor with a decode thread.
    const bool answering = std::any_of(slots_.begin(), slots_.end(), [](const auto& active) {
        return active && (active->generation->phase() == Generation::Phase::ready ||
                          active->generation->phase() == Generation::Phase::parked);
    });
    const int threads = thread_policy_.threads();
    use_threads(threads, answering ? threads : thread_policy_.batch_threads());
    const LlamaCalls& llama = slots_[calls.front().slot]->generation->request().calls;
    Result<std::int32_t> code = guarded([&] { return llama.decode(context_.get(), batch_.get()); });
    history_call_readers_.store(nullptr, std::memory_order_release);
    for (std::size_t index = 0; index < calls.size(); ++index) {
        const std::size_t slot = calls[index].slot;
        const std::size_t end = calls[index].end;
        Generation& generation = *slots_[slot]->generation;
        const std::size_t length = generation.history_length();
        if (!code) {
            fail(slot, code.error());
        } else if (code.value() != 0 && generation.sender().receiver_gone()) {
            // Cut short for readers that left: llama.cpp has removed what the
            // call wrote, and the slot holds the calls before it.
            generation.stop_for_departed_reader();
            finish(slot);
        } else if (code.value() != 0) {
            fail(slot, decode_failure(code.value(), end == length ? "Final history decode failed"
                                                                  : "Batch decode failed"));
        } else {
            generation.history_decoded(end);
            if (end == length) {
                generation.begin_generation(context_.get(), last_rows[index]);
                if (generation.phase() == Generation::Phase::ended) finish(slot);
            }
        }
    }
}

bool Scheduler::step() {
    std::vector<std::size_t> ready;
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
        if (slots_[slot] && slots_[slot]->generation->phase() == Generation::Phase::ready)
            ready.push_back(slot);
    }
    if (ready.empty()) return false;
    if (steps_share_decodes_) {
        decode_step(ready);
    } else {
        for (std::size_t slot : ready) decode_step({slot});
    }
    return true;
}

// One decode of the ready token of each of `slots`, in slot order: llama.cpp
// puts sequences with consecutive ids into one ubatch.
void Scheduler::decode_step(const std::vector<std::size_t>& slots) {
    batch_.clear();
    for (std::size_t slot : slots) {
        const Generation& generation = *slots_[slot]->generation;
        batch_.add(generation.step_token(), generation.step_position(),
                   static_cast<llama_seq_id>(slot), true);
    }
    // Steps are made while their clients read: the spare processor stays theirs.
    use_threads(thread_policy_.threads(), thread_policy_.threads());
    const LlamaCalls& calls = slots_[slots.front()]->generation->request().calls;
    Result<std::int32_t> code = guarded([&] { return calls.decode(context_.get(), batch_.get()); });
    for (std::size_t row = 0; row < slots.size(); ++row) {
        const std::size_t slot = slots[row];
        Generation& generation = *slots_[slot]->generation;
        if (!code) {
            fail(slot, code.error());
            continue;
        }
        if (code.value() != 0) {
            generation.step_failed();
        } else {
            generation.take_logits(context_.get(), static_cast<std::int32_t>(row));
        }
        if (generation.phase() == Generation::Phase::ended) finish(slot);
    }
}

void Scheduler::finish(std::size_t slot) {
    const Generation& generation = *slots_[slot]->generation;
    std::optional<std::vector<llama_token>> kept;
    if (generation.trusted()) kept = generation.prefilled();
    close_slot(slot, std::move(kept), generation.history());
}

void Scheduler::fail(std::size_t slot, Error error) {
    close_slot(slot, std::nullopt, std::move(error));
}

void Scheduler::close_slot(std::size_t slot, std::optional<std::vector<llama_token>> kept,
                           Result<TokenHistory> result) {
    std::unique_ptr<Active> active = std::move(slots_[slot]);
    Generation& generation = *active->generation;
    generation.sender().watch_room({});
    if (!kept && context_) {
        llama_memory_seq_rm(llama_get_memory(context_.get()), static_cast<llama_seq_id>(slot), -1,
                            -1);
    }
    store_.release(slot, generation.request().session, std::move(kept));
    // Nothing of the job's queue is touched once its caller has the result.
    generation.sender().release();
    active->done(std::move(result));
}

void Scheduler::stop_everything() {
    const Error stopped = Error::from("the engine stopped before the generation ended");
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
        if (slots_[slot]) fail(slot, stopped);
    }
    std::deque<Waiting> waiting;
    {
        std::lock_guard lock(shared_->mutex);
        waiting.swap(shared_->waiting);
    }
    for (Waiting& left : waiting) {
        left.request.sender.release();
        left.done(stopped);
    }
    context_.reset();
    model_.reset();
}

bool Scheduler::abort_requested(void* scheduler) {
    const auto* self = static_cast<const Scheduler*>(scheduler);
    if (self->stopping_.load(std::memory_order_relaxed)) return true;
    // A call shared by several slots is cut short only once all their readers have left.
    const auto* readers = self->history_call_readers_.load(std::memory_order_acquire);
    return readers != nullptr && !readers->empty() &&
           std::all_of(readers->begin(), readers->end(),
                       [](const TokenSender* reader) { return reader->receiver_gone(); });
}

}  // namespace kestrovan
