// The settings of the one shared context: its slots, its ubatch, flash attention, an f16 cache.
#pragma once

#include <cstddef>

#include <llama.h>

namespace kestrovan {

// The parameters of a shared context of `slots` slots, each a sequence of
// kSlotPositions positions with a KV stream of its own, decoding with
// `threads` threads, in ubatches of kHistoryCall tokens; flash attention on
// and an f16 cache. With these settings (and the pinned llama.cpp with its
// flash attention patch, patches/llama.cpp) a sequence's numbers depend
// neither on what the other streams hold, nor on how many sequences share a
// step, nor on the thread count. The caller adds what is its own, such as an
// abort callback.
llama_context_params shared_context_params(std::size_t slots, int threads);

}  // namespace kestrovan
