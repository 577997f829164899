// The settings of the one shared context: its slots, its ubatch, flash attention, an f16 cache.
#include "engine/context_settings.h"

#include <cstdint>

#include "engine/history_layout.h"
#include "engine/slot_store.h"

namespace kestrovan {

llama_context_params shared_context_params(std::size_t slots, int threads) {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = kSlotPositions * static_cast<std::uint32_t>(slots);
    params.n_seq_max = static_cast<std::uint32_t>(slots);
    params.n_ubatch = static_cast<std::uint32_t>(kHistoryCall);
    // One stream per slot: a sequence's attention spans only its own cells,
    // and a step of several sequences gives each its own query rows.
    params.kv_unified = false;
    // Flash attention never materialises the KQ matrix, which keeps the
    // compute buffer small and long history calls fast. The patched kernel
    // sums each query row's span in chunks of 256 cells at fixed cells,
    // shared among the threads and merged in chunk order, alone or in a
    // batch, with any number of threads; without the patch a lone step over
    // 512 cells or more cuts its span by the number of threads.
    params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
    params.type_k = GGML_TYPE_F16;
    params.type_v = GGML_TYPE_F16;
    params.n_threads = threads;
    params.n_threads_batch = threads;
    return params;
}

}  // namespace kestrovan
