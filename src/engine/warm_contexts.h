// The kept contexts: a session's last context, so that its next turn decodes only what is new.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <llama-cpp.h>
#include <llama.h>

namespace kestrovan {

// The llama.cpp context of a session's last generation, kept so that the
// session's next generation decodes only what is new. `prefilled` are the
// tokens its history decode wrote at positions 0 … size − 1: only KV written by
// a batch decode is ever reused, never the KV of the tokens generated one at a
// time afterwards, which a batch decode would compute differently.
struct WarmContext {
    std::shared_ptr<llama_model> model;  // kept alive as long as its context
    llama_context_ptr context;
    std::vector<llama_token> prefilled;
};

// The KV cache of a context holds n_ctx cells whether they are used or not,
// and llama.cpp allocates and clears all of it when the context is created:
// this is what a kept context costs while it waits.
std::uint64_t context_kv_bytes(const llama_context* context);

struct WarmLimits {
    std::size_t contexts;    // kept contexts, at most
    std::uint64_t kv_bytes;  // the KV caches of all kept contexts together, at most
};

// Two contexts, and never more than an eighth of the machine's memory for
// their KV caches; with the default 7B model one context holds about 700 MiB.
WarmLimits default_warm_limits();

// Warm contexts by session identifier, least recently kept evicted first.
// A context is in here only while no generation uses it: `take` hands it to
// one job, which gives it back with `keep` when it ends normally; a job that
// fails simply lets it go. Safe to use from any thread; contexts are freed
// outside the lock.
class WarmContexts {
  public:
    explicit WarmContexts(WarmLimits limits = default_warm_limits());

    WarmContexts(const WarmContexts&) = delete;
    WarmContexts& operator=(const WarmContexts&) = delete;

    // The session's context, removed from the store. When the session has
    // none and the store is full, so that keeping one more context would
    // evict the least recently kept one anyway, that context is handed over
    // instead: the job saves creating a context, whose KV cache the library
    // allocates and zeroes (hundreds of milliseconds for 12288 positions),
    // and keeps whatever whole ubatches of the other conversation its own
    // history starts with (a shared opening, such as a system prompt), which
    // hold the same numbers as a decode of its own history. None otherwise,
    // or when the context belongs to another model (then it is dropped).
    std::optional<WarmContext> take(const std::string& session, const llama_model* model);

    // Stores the session's context in place of any it has, as the most
    // recent, then evicts the least recently kept ones until the limits hold.
    // A context that alone exceeds the memory limit is not kept.
    void keep(const std::string& session, WarmContext warm);

    bool holds(const std::string& session) const;
    std::size_t size() const;
    // The KV caches of the kept contexts together.
    std::uint64_t kv_bytes() const;

  private:
    struct Entry {
        std::string session;
        std::uint64_t kv_bytes;
        WarmContext warm;
    };

    // Whether one more context of `bytes` would pass a limit; under the lock.
    bool full_with_one_more(std::uint64_t bytes) const;

    WarmLimits limits_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;  // most recently kept first
    std::uint64_t kv_bytes_ = 0;
};

}  // namespace kestrovan
