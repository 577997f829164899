// The kept contexts: a session's last context, so that its next turn decodes only what is new.
#include "engine/warm_contexts.h"

#include "engine/machine.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <string_view>
#include <utility>

namespace kestrovan {

namespace {

// An unsigned integer from the model's metadata, if it has the key.
std::optional<std::uint64_t> metadata_number(const llama_model* model, const std::string& key) {
    std::array<char, 64> text{};
    const std::int32_t length =
        llama_model_meta_val_str(model, key.c_str(), text.data(), text.size());
    // A length of 64 or more means the text was cut to fit the buffer, so its digits cannot be
    // trusted.
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + length, value);
    // The number must fill the whole text: "128" gives 128, while "128x" gives nullopt.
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

// Computes the cache size from the model's shape instead of asking the context. With 32 layers, 8
// key-value heads and widths of 128 each, a cell takes 32 * 8 * 256 * 2 = 131072 bytes, so 4096
// cells take 512 MiB.
std::uint64_t context_kv_bytes(const llama_context* context) {
    const llama_model* model = llama_get_model(context);
    const auto layers = static_cast<std::uint64_t>(std::max(0, llama_model_n_layer(model)));
    // At least 1, because the default widths divide by it.
    const auto heads = static_cast<std::uint64_t>(std::max(1, llama_model_n_head(model)));
    const auto kv_heads = static_cast<std::uint64_t>(std::max(0, llama_model_n_head_kv(model)));
    const auto embedding = static_cast<std::uint64_t>(std::max(0, llama_model_n_embd(model)));
    // A head's key and value widths are n_embd / n_head unless the model says otherwise.
    const std::string arch = architecture(model);
    const std::uint64_t key_width =
        metadata_number(model, arch + ".attention.key_length").value_or(embedding / heads);
    const std::uint64_t value_width =
        metadata_number(model, arch + ".attention.value_length").value_or(embedding / heads);
    // The context keeps llama.cpp's default f16 cache: two bytes a value.
    const std::uint64_t per_cell = layers * kv_heads * (key_width + value_width) * 2;
    return static_cast<std::uint64_t>(llama_n_ctx(context)) * per_cell;
}

WarmLimits default_warm_limits() {
    // At most two contexts, in an eighth of the physical memory: 2 GiB on a machine with 16 GiB.
    return WarmLimits{2, physical_memory_bytes() / 8};
}

WarmContexts::WarmContexts(WarmLimits limits) : limits_(limits) {}

// Moves the context out of the store, so the caller owns it and must hand it to keep() for a later
// turn to find it.
std::optional<WarmContext> WarmContexts::take(const std::string& session,
                                              const llama_model* model) {
    std::optional<WarmContext> taken;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.session == session; });
        // A session without an entry gets the one kept longest ago, but only if another context of
        // that size would not fit: keep() would have to evict it anyway. With a limit of two, a
        // store holding two gives one up.
        if (found == entries_.end() && !entries_.empty() &&
            full_with_one_more(entries_.back().kv_bytes)) {
            found = std::prev(entries_.end());
        }
        if (found == entries_.end()) return std::nullopt;
        kv_bytes_ -= found->kv_bytes;
        taken.emplace(std::move(found->warm));
        entries_.erase(found);
    }
    // The entry has already left the store, so a context of another model is freed here, after the
    // lock is released.
    if (taken->model.get() != model) return std::nullopt;
    return taken;
}

void WarmContexts::keep(const std::string& session, WarmContext warm) {
    // Contexts leave the store under the lock and are freed after it.
    std::vector<WarmContext> released;
    // Measured before the context is moved from, and needs a non-null one.
    const std::uint64_t bytes = context_kv_bytes(warm.context.get());
    {
        std::lock_guard lock(mutex_);
        auto previous = std::find_if(entries_.begin(), entries_.end(),
                                     [&](const Entry& entry) { return entry.session == session; });
        // The session's old context goes first, so it does not count against the new one, and it
        // goes even if the new one is then refused.
        if (previous != entries_.end()) {
            kv_bytes_ -= previous->kv_bytes;
            released.push_back(std::move(previous->warm));
            entries_.erase(previous);
        }
        // A context over the whole limit is refused before the loop below could empty the store
        // for it. This also means the loop ends with room for the new one.
        if (limits_.contexts == 0 || bytes > limits_.kv_bytes) {
            released.push_back(std::move(warm));
        } else {
            // The front holds the newest entry, so eviction starts with the oldest. Under a 2 GiB
            // limit, a kept 1.5 GiB context makes way for one of 1 GiB.
            while (!entries_.empty() && full_with_one_more(bytes)) {
                kv_bytes_ -= entries_.back().kv_bytes;
                released.push_back(std::move(entries_.back().warm));
                entries_.pop_back();
            }
            entries_.push_front(Entry{session, bytes, std::move(warm)});
            // kv_bytes_ stays the sum over the entries; every insertion and removal must adjust it
            // under the same lock.
            kv_bytes_ += bytes;
        }
    }
}

// Call with mutex_ held: it reads the entries and their sum without locking. Either limit alone
// makes the store full.
bool WarmContexts::full_with_one_more(std::uint64_t bytes) const {
    return entries_.size() + 1 > limits_.contexts || kv_bytes_ + bytes > limits_.kv_bytes;
}

// The answer may be out of date once the lock is released, so a later take() can still return
// nullopt.
bool WarmContexts::holds(const std::string& session) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& entry) { return entry.session == session; });
}

std::size_t WarmContexts::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t WarmContexts::kv_bytes() const {
    std::lock_guard lock(mutex_);
    return kv_bytes_;
}

}  // namespace kestrovan
