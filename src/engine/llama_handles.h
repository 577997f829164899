// Owners of llama.cpp objects: the library's own unique pointers and a batch of tokens.
#pragma once

#include <cstdint>

#include <llama-cpp.h>
#include <llama.h>

namespace kestrovan {

// llama.cpp's own owners: llama_model_ptr, llama_context_ptr and
// llama_sampler_ptr (unique_ptr with the library's free functions), from
// llama-cpp.h. A shared model is a std::shared_ptr<llama_model> made from a
// llama_model_ptr, which keeps the deleter.

// Owns one llama_batch of token ids with one sequence id per token, the
// llama_batch_init / llama_batch_free pair.
class Batch {
  public:
    explicit Batch(std::int32_t capacity)
        : batch_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) {}
    ~Batch() { llama_batch_free(batch_); }

    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    Batch(Batch&&) = delete;
    Batch& operator=(Batch&&) = delete;

    // Appends a token of `sequence` at `position`; `logits` asks for its
    // output row. The batch must not be full.
    void add(llama_token token, llama_pos position, llama_seq_id sequence, bool logits) {
        const std::int32_t n = batch_.n_tokens;
        batch_.token[n] = token;
        batch_.pos[n] = position;
        batch_.n_seq_id[n] = 1;
        batch_.seq_id[n][0] = sequence;
        batch_.logits[n] = logits;
        batch_.n_tokens = n + 1;
    }

    void clear() { batch_.n_tokens = 0; }
    bool full() const { return batch_.n_tokens >= capacity_; }
    std::int32_t size() const { return batch_.n_tokens; }

    // The batch as llama_decode takes it (the struct is a view of the owned arrays).
    const llama_batch& get() const { return batch_; }

  private:
    llama_batch batch_;
    std::int32_t capacity_;
};

}  // namespace kestrovan
