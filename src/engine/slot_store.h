// The slots of the shared context: which conversation each holds, which are in use, which are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <llama.h>

#include "engine/history_layout.h"

namespace kestrovan {

// The positions one slot holds: every position a generation may use, and no
// more, since the cache is allocated whole whether it is used or not.
inline constexpr std::uint32_t kSlotPositions = 8192;
static_assert(kSlotPositions == static_cast<std::uint32_t>(kPositionLimit),
              "a slot holds exactly the positions a generation may use");
static_assert(kHistoryLimit < kSlotPositions && kKeptHistory < kHistoryLimit,
              "a history after the cut leaves room in its slot for generation");

// At most this many slots, whatever the memory: more would only add KV
// that batched steps cannot use, one processor team serving them all.
inline constexpr std::size_t kMaxSlots = 16;

// The KV cache llama.cpp allocates for one slot of kSlotPositions positions
// with the f16 cache the shared context uses; it allocates all of it when the
// context is created, used or not.
std::uint64_t slot_kv_bytes(const llama_model* model);

struct WarmLimits {
    std::size_t slots;       // slots, and so conversations kept between jobs, at most
    std::uint64_t kv_bytes;  // the KV caches of all slots together, at most
};

// Sixteen slots, and never more than an eighth of the machine's memory for
// their KV caches; with the default 7B model one slot holds 448 MiB (96 MiB
// for a 0.5B model).
WarmLimits default_warm_limits();

// The slot store: the shared context has a fixed number of slots (sequence id
// = slot index, one KV stream each). A slot is empty, in use by one
// generation, or kept: it holds the conversation of a session's last job, so
// that the session's next job decodes only what is new. `prefilled` of a kept
// slot are the tokens its history decode wrote at positions 0 … size − 1:
// only KV written by a history decode is ever reused, never the KV of the
// tokens generated one at a time afterwards.
//
// Changed by the scheduler's thread only; the questions below are safe from
// any thread.
class SlotStore {
  public:
    explicit SlotStore(WarmLimits limits = default_warm_limits());

    SlotStore(const SlotStore&) = delete;
    SlotStore& operator=(const SlotStore&) = delete;

    // Makes room for a new context with slots of `slot_bytes` each: as many
    // as the limits allow (at least one, at most kMaxSlots), all empty.
    // Returns their number.
    std::size_t lay_out(std::uint64_t slot_bytes);

    // How many slots lay_out(`slot_bytes`) makes; changes nothing.
    std::size_t slots_for(std::uint64_t slot_bytes) const;

    // A slot given to a generation, with the conversation it still holds
    // (empty for an empty slot), of this session or of another one. With
    // `moved_to`, that other session's conversation stays kept, in the empty
    // slot `moved_to`: the caller copies the slot's cache there before the
    // generation writes to it.
    struct Claim {
        std::size_t slot;
        std::vector<llama_token> prefilled;
        std::optional<std::size_t> moved_to;
    };

    // A slot for a generation of `session`: the session's own kept slot;
    // else a slot next to those in use or between them, so that the slots in
    // use stay consecutive (llama.cpp decodes the steps of consecutive
    // sequences as one ubatch, and splits the batch at every gap); else any.
    // Among the candidates the lowest empty slot comes first, then the least
    // recently kept slot of another session, whose whole ubatches shared with
    // this history (an opening such as a system prompt) hold the same numbers
    // a decode of this history computes. A kept conversation is never given
    // up while an empty slot exists: when the slot beside those in use holds
    // one and an empty slot lies further off, the conversation moves there.
    // None while every slot is in use.
    std::optional<Claim> claim(const std::string& session);

    // The generation in `slot` has ended. With `prefilled` (a normal end) the
    // slot is kept for `session` in place of any slot the session had, as the
    // most recent, and the least recently kept ones are emptied until the
    // limits hold; without (a failure, or a context not trusted) it is empty.
    void release(std::size_t slot, const std::string& session,
                 std::optional<std::vector<llama_token>> prefilled);

    std::size_t slots() const;
    bool holds(const std::string& session) const;
    // Kept slots.
    std::size_t size() const;
    // The KV caches of the kept slots together.
    std::uint64_t kv_bytes() const;

  private:
    enum class State { empty, in_use, kept };
    struct Slot {
        State state = State::empty;
        std::string session;
        std::vector<llama_token> prefilled;
        std::uint64_t kept_at = 0;  // the release that kept it, counted
    };

    // Under the lock.
    struct Choice {
        std::size_t slot;
        std::optional<std::size_t> move_to;
    };
    std::optional<Choice> free_slot() const;
    std::size_t kept_count() const;
    bool may_keep(std::size_t count) const;

    const WarmLimits limits_;
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::uint64_t slot_bytes_ = 0;
    std::uint64_t releases_ = 0;
};

}  // namespace kestrovan
