// The slots of the shared context: which conversation each holds, which are in use, which are kept.
#include "engine/slot_store.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "engine/machine.h"

namespace kestrovan {

namespace {

// An unsigned integer from the model's metadata, if it has the key.
std::optional<std::uint64_t> metadata_number(const llama_model* model, const std::string& key) {
    std::array<char, 64> text{};
    const std::int32_t length =
        llama_model_meta_val_str(model, key.c_str(), text.data(), text.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + length, value);
    if (error != std::errc{} || end != text.data() + length) return std::nullopt;
    return value;
}

std::string architecture(const llama_model* model) {
    std::array<char, 64> text{};
    const std::int32_t length =
        llama_model_meta_val_str(model, "general.architecture", text.data(), text.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return {};
    return std::string(text.data(), static_cast<std::size_t>(length));
}

}  // namespace

std::uint64_t slot_kv_bytes(const llama_model* model) {
    const auto layers = static_cast<std::uint64_t>(std::max(0, llama_model_n_layer(model)));
    const auto heads = static_cast<std::uint64_t>(std::max(1, llama_model_n_head(model)));
    const auto kv_heads = static_cast<std::uint64_t>(std::max(0, llama_model_n_head_kv(model)));
    const auto embedding = static_cast<std::uint64_t>(std::max(0, llama_model_n_embd(model)));
    // A head's key and value widths are n_embd / n_head unless the model says otherwise.
    const std::string arch = architecture(model);
    const std::uint64_t key_width =
        metadata_number(model, arch + ".attention.key_length").value_or(embedding / heads);
    const std::uint64_t value_width =
        metadata_number(model, arch + ".attention.value_length").value_or(embedding / heads);
    // Two bytes a value in an f16 cache.
    const std::uint64_t per_cell = layers * kv_heads * (key_width + value_width) * 2;
    return static_cast<std::uint64_t>(kSlotPositions) * per_cell;
}

WarmLimits default_warm_limits() {
    return WarmLimits{kMaxSlots, physical_memory_bytes() / 8};
}

SlotStore::SlotStore(WarmLimits limits) : limits_(limits) {}

std::size_t SlotStore::lay_out(std::uint64_t slot_bytes) {
    const std::size_t count = slots_for(slot_bytes);
    std::lock_guard lock(mutex_);
    slot_bytes_ = slot_bytes;
    slots_.assign(count, Slot{});
    return slots_.size();
}

std::size_t SlotStore::slots_for(std::uint64_t slot_bytes) const {
    std::size_t count = std::min(limits_.slots, kMaxSlots);
    if (slot_bytes > 0) {
        count =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, limits_.kv_bytes / slot_bytes));
    }
    return std::max<std::size_t>(count, 1);
}

std::optional<SlotStore::Claim> SlotStore::claim(const std::string& session) {
    std::lock_guard lock(mutex_);
    auto own = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& slot) {
        return slot.state == State::kept && slot.session == session;
    });
    if (own != slots_.end()) {
        Claim claimed{static_cast<std::size_t>(own - slots_.begin()), std::move(own->prefilled),
                      std::nullopt};
        *own = Slot{State::in_use, session, {}, 0};
        return claimed;
    }
    const std::optional<Choice> choice = free_slot();
    if (!choice) return std::nullopt;
    Slot& chosen = slots_[choice->slot];
    Claim claimed{choice->slot, chosen.prefilled, choice->move_to};
    if (choice->move_to) slots_[*choice->move_to] = std::move(chosen);
    chosen = Slot{State::in_use, session, {}, 0};
    return claimed;
}

std::optional<SlotStore::Choice> SlotStore::free_slot() const {
    if (slots_.empty()) return std::nullopt;
    // The slots from one before the lowest in use to one after the highest:
    // a slot there keeps the slots in use consecutive, or closes a gap.
    std::size_t first = slots_.size();
    std::size_t last = 0;
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
        if (slots_[slot].state != State::in_use) continue;
        first = std::min(first, slot);
        last = slot;
    }
    const bool any_in_use = first < slots_.size();
    const std::size_t low = any_in_use && first > 0 ? first - 1 : 0;
    const std::size_t high = any_in_use ? std::min(last + 1, slots_.size() - 1) : slots_.size() - 1;
    // In a range: the lowest empty slot, else the least recently kept one.
    const auto empty_or_oldest = [&](std::size_t from, std::size_t to) {
        std::optional<std::size_t> empty;
        std::optional<std::size_t> oldest;
        for (std::size_t slot = from; slot <= to; ++slot) {
            const Slot& candidate = slots_[slot];
            if (candidate.state == State::empty && !empty) empty = slot;
            if (candidate.state == State::kept &&
                (!oldest || candidate.kept_at < slots_[*oldest].kept_at)) {
                oldest = slot;
            }
        }
        return std::pair{empty, oldest};
    };
    const auto [empty_near, oldest_near] = empty_or_oldest(low, high);
    const auto [empty_anywhere, oldest_anywhere] = empty_or_oldest(0, slots_.size() - 1);
    if (empty_near) return Choice{*empty_near, std::nullopt};
    // Copying a slot's cache once costs less than splitting every later
    // step at a gap, and far less than decoding the evicted conversation
    // again at its session's next turn.
    if (oldest_near) return Choice{*oldest_near, empty_anywhere};
    if (empty_anywhere) return Choice{*empty_anywhere, std::nullopt};
    if (oldest_anywhere) return Choice{*oldest_anywhere, std::nullopt};
    return std::nullopt;
}

void SlotStore::release(std::size_t slot, const std::string& session,
                        std::optional<std::vector<llama_token>> prefilled) {
    std::lock_guard lock(mutex_);
    if (slot >= slots_.size()) return;
    slots_[slot] = Slot{};
    // A slot that alone passes a limit is never kept.
    if (!prefilled || !may_keep(1)) return;
    for (Slot& other : slots_) {
        if (other.state == State::kept && other.session == session) other = Slot{};
    }
    // Least recently kept first, until one more fits.
    while (kept_count() > 0 && !may_keep(kept_count() + 1)) {
        auto oldest =
            std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
                const bool a_kept = a.state == State::kept;
                const bool b_kept = b.state == State::kept;
                if (a_kept != b_kept) return a_kept;
                return a.kept_at < b.kept_at;
            });
        *oldest = Slot{};
    }
    slots_[slot] = Slot{State::kept, session, std::move(*prefilled), ++releases_};
}

std::size_t SlotStore::kept_count() const {
    return static_cast<std::size_t>(std::count_if(
        slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.state == State::kept; }));
}

bool SlotStore::may_keep(std::size_t count) const {
    return count <= limits_.slots && count * slot_bytes_ <= limits_.kv_bytes;
}

std::size_t SlotStore::slots() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

bool SlotStore::holds(const std::string& session) const {
    std::lock_guard lock(mutex_);
    return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& slot) {
        return slot.state == State::kept && slot.session == session;
    });
}

std::size_t SlotStore::size() const {
    std::lock_guard lock(mutex_);
    return kept_count();
}

std::uint64_t SlotStore::kv_bytes() const {
    std::lock_guard lock(mutex_);
    return kept_count() * slot_bytes_;
}

}  // namespace kestrovan
