// make_test_model: writes the scripted Qwen2 models that the engine and
// end-to-end tests run on, and a benchmark model of a real model's size that
// follows the same script.
//
//   make_test_model --vocab VOCAB.gguf --out-dir DIR
//       DIR/scripted.gguf         32 dimensions, 1 layer, f16, zero layer weights
//       DIR/scripted-random.gguf  the same with small random layer weights (seed 1)
//       DIR/scripted-random-q8_0.gguf  the random one with q8_0 weights
//       DIR/scripted-attention-q8_0.gguf  128 dimensions, 2 layers, 8 query heads
//                                 over 2 KV heads, random layer weights, q8_0
//       DIR/scripted-random-q4_k_m.gguf  random layers, Q4_K_M mixture, 1024 wide, in
//                                 which llama.cpp's CPU backend repacks the Q4_K matrices
//       DIR/scripted-random-q4_0.gguf, DIR/scripted-random-iq4_nl.gguf,
//       DIR/scripted-random-q2_k.gguf  the same shape in Q4_0, IQ4_NL and Q2_K, whose
//                                 matrices are repacked too (Q2_K with AVX-512 only)
//   make_test_model --vocab VOCAB.gguf --out FILE
//                   [--shape scripted|attention|repacked|qwen2-0.5b|qwen2-7b-cut|qwen2-7b]
//                   [--type f32|f16|q8_0|q4_0|iq4_nl|q2_k|q4_k_m] [--random-weights SEED]
//                   [--threads N]
//
// VOCAB.gguf is llama.cpp's vocabulary-only Qwen2 file; its tokenizer is
// copied unchanged, so prompts tokenise exactly as for a real Qwen2 model.
//
// How the script works: every transformer layer has zero weights (norm weights
// 1), so attention and feed-forward add nothing and the hidden state after the
// last layer is the embedding of the current token. The output matrix alone
// then decides the next token. Most tokens share embedding direction 0, whose
// only output row is end-of-text; each token of the script's links gets a
// direction of its own, and the output row of its successor points along it.
// The script itself (token ids, texts, links) is in
// tools/test_model/scripted_model.h. With random layer weights the hidden state
// moves by a little, which leaves the script intact (its margin is about
// sqrt(dimensions)) while making the logits depend on the whole context; the
// "attention" shape also gives every token small random values in the
// dimensions the script leaves free, so that attention reads different keys
// and values for different tokens.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <ggml.h>
#include <gguf.h>
#include <llama-cpp.h>
#include <llama.h>

#include "test_model/scripted_model.h"

namespace {

namespace script = kestrovan::scripted_model;

// Q4_K_M is a mixture, not a ggml type. llama.cpp's rule for it (llama-quant.cpp at
// the pinned version): Q4_K matrices and token embedding, Q6_K for the output
// matrix, and Q6_K for attention values and the feed-forward down projection in
// the first and last eighth of the layers and every third layer between them.
constexpr ggml_type kQ4KM = GGML_TYPE_COUNT;

bool more_bits_in_layer(std::int64_t layer, std::int64_t n_layer) {
    return layer < n_layer / 8 || layer >= 7 * n_layer / 8 || (layer - n_layer / 8) % 3 == 2;
}

// The type a tensor of the model gets when the model's type is `type`;
// `layer` is the tensor's layer of `n_layer` (unused outside layers).
ggml_type tensor_type(ggml_type type, std::string_view name, std::int64_t layer,
                      std::int64_t n_layer) {
    if (type != kQ4KM) return type;
    if (name == "output.weight") return GGML_TYPE_Q6_K;
    const bool layered = name.find("attn_v.weight") != std::string_view::npos ||
                         name.find("ffn_down.weight") != std::string_view::npos;
    return layered && more_bits_in_layer(layer, n_layer) ? GGML_TYPE_Q6_K : GGML_TYPE_Q4_K;
}

struct Shape {
    std::string_view name;
    std::int64_t n_embd;
    std::int64_t n_layer;
    std::int64_t n_head;
    std::int64_t n_head_kv;
    std::int64_t n_ff;
    ggml_type default_type;
    // With random weights, every token's embedding also holds small random
    // values in the dimensions the script leaves free, so that the keys and
    // values attention reads differ from token to token (else every token
    // outside the script has the same embedding).
    bool distinct_tokens = false;
    // The bound of the uniform random layer weights. Each layer adds about
    // (bound^2 / 3) * n_embd to the hidden state; the script holds while the
    // sum over the layers stays well below the embedding's 1.
    float random_bound = 0.05f;
    // Each row of random weights from a generator seeded by its tensor and
    // row, so that rows can be filled on many threads at once (the smaller
    // shapes draw every row from one generator in turn and keep the weights
    // their tests were written on).
    bool rows_seeded = false;
};

// "scripted" is as small as the script allows: its cost per token is mostly
// the 151,936-row output matrix. "attention" is still small, but its
// attention is arranged as in real models (several query heads share each KV
// head, heads 16 wide, a second layer attending over what the first wrote),
// with enough heads to be shared among several threads. "repacked" is the
// smallest shape found in which the CPU backend repacks Q4_K matrices at
// load, as it does a real model's, and a batched step then differs from a
// lone one under the service's context settings: at 512 and 768 wide the two
// were equal with flash attention on, at 1024 they differ (and are equal
// without the repacked weights). "qwen2-0.5b" has the dimensions of
// Qwen2.5-0.5B, so a generated token costs what it costs on that model;
// "qwen2-7b-cut" those of Qwen2.5-7B with 4 of its 28 layers, and "qwen2-7b"
// all of Qwen2.5-7B (the users' model), about 4.4 GB as Q4_K_M. Its random
// layer weights are small enough that 28 layers of them leave the script
// intact, so that answers of the benchmark keep their fixed lengths while
// every kernel works on real values.
constexpr Shape kShapes[] = {
    {"scripted", 32, 1, 2, 2, 64, GGML_TYPE_F16},
    {"attention", 128, 2, 8, 2, 256, GGML_TYPE_Q8_0, true},
    {"repacked", 1024, 1, 4, 1, 256, kQ4KM},
    {"qwen2-0.5b", 896, 24, 14, 2, 4864, GGML_TYPE_Q8_0},
    {"qwen2-7b-cut", 3584, 4, 28, 4, 18944, kQ4KM},
    {"qwen2-7b", 3584, 28, 28, 4, 18944, kQ4KM, false, 0.004f, true},
};

constexpr std::int64_t kVocabSize = 151936;

struct Options {
    std::string vocab;
    std::string out_dir;
    std::string out;
    const Shape* shape = &kShapes[0];
    std::optional<ggml_type> type;
    std::optional<std::uint32_t> random_seed;
    unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
};

struct GgufDeleter {
    void operator()(gguf_context* context) const { gguf_free(context); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;

struct GgmlDeleter {
    void operator()(ggml_context* context) const { ggml_free(context); }
};
using GgmlPtr = std::unique_ptr<ggml_context, GgmlDeleter>;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "make_test_model: %s\n", message.c_str());
    std::exit(1);
}

void usage() {
    std::fprintf(stderr,
                 "usage: make_test_model --vocab VOCAB.gguf --out-dir DIR\n"
                 "       make_test_model --vocab VOCAB.gguf --out FILE\n"
                 "                       [--shape "
                 "scripted|attention|repacked|qwen2-0.5b|qwen2-7b-cut|qwen2-7b]\n"
                 "                       [--type f32|f16|q8_0|q4_0|iq4_nl|q2_k|q4_k_m]\n"
                 "                       [--random-weights SEED] [--threads N]\n");
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) usage();
        std::string_view value = argv[++i];
        if (arg == "--vocab") {
            options.vocab = value;
        } else if (arg == "--out-dir") {
            options.out_dir = value;
        } else if (arg == "--out") {
            options.out = value;
        } else if (arg == "--shape") {
            auto found = std::find_if(std::begin(kShapes), std::end(kShapes),
                                      [&](const Shape& shape) { return shape.name == value; });
            if (found == std::end(kShapes)) fail("unknown shape " + std::string(value));
            options.shape = found;
        } else if (arg == "--type") {
            if (value == "f32") {
                options.type = GGML_TYPE_F32;
            } else if (value == "f16") {
                options.type = GGML_TYPE_F16;
            } else if (value == "q8_0") {
                options.type = GGML_TYPE_Q8_0;
            } else if (value == "q4_0") {
                options.type = GGML_TYPE_Q4_0;
            } else if (value == "iq4_nl") {
                options.type = GGML_TYPE_IQ4_NL;
            } else if (value == "q2_k") {
                options.type = GGML_TYPE_Q2_K;
            } else if (value == "q4_k_m") {
                options.type = kQ4KM;
            } else {
                fail("unknown type " + std::string(value));
            }
        } else if (arg == "--random-weights") {
            options.random_seed = static_cast<std::uint32_t>(std::stoul(std::string(value)));
        } else if (arg == "--threads") {
            options.threads = std::max(1u, static_cast<unsigned>(std::stoul(std::string(value))));
        } else {
            usage();
        }
    }
    if (options.vocab.empty() || options.out_dir.empty() == options.out.empty()) usage();
    return options;
}

// The bytes llama.cpp renders for a token, control tokens as their text.
std::string token_bytes(const llama_vocab* vocab, llama_token token) {
    std::string bytes(64, '\0');
    int32_t n = llama_token_to_piece(vocab, token, bytes.data(), static_cast<int32_t>(bytes.size()),
                                     0, true);
    if (n < 0) {
        bytes.resize(static_cast<std::size_t>(-n));
        n = llama_token_to_piece(vocab, token, bytes.data(), static_cast<int32_t>(bytes.size()), 0,
                                 true);
    }
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// The script names token ids; a different vocabulary would silently make a
// model that follows some other script, so every id is checked first.
void check_vocabulary(const std::string& vocab_path) {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    llama_model_ptr model(llama_model_load_from_file(vocab_path.c_str(), params));
    if (!model) fail("cannot load the vocabulary " + vocab_path);
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    if (llama_vocab_n_tokens(vocab) != kVocabSize)
        fail("the vocabulary does not have 151936 tokens");

    auto check = [&](const script::Token& token) {
        if (token_bytes(vocab, token.id) != token.bytes) {
            fail("token " + std::to_string(token.id) + " is not \"" + std::string(token.bytes) +
                 "\"");
        }
    };
    check(script::kEndOfText);
    check(script::kImStart);
    check(script::kImEnd);
    for (const auto& link : script::kLinks) {
        check(link.from);
        check(link.to);
    }
    if (!llama_vocab_is_eog(vocab, script::kEndOfText.id) ||
        !llama_vocab_is_eog(vocab, script::kImEnd.id) ||
        llama_vocab_is_eog(vocab, script::kImStart.id)) {
        fail("the vocabulary's end-of-generation tokens are not the expected ones");
    }
}

// Direction 0 is shared; the tokens the script links get 1, 2, ... in order.
class Directions {
  public:
    Directions() : index_(kVocabSize, 0) {
        for (const auto& link : script::kLinks) {
            std::int32_t& slot = index_[static_cast<std::size_t>(link.from.id)];
            if (slot == 0) slot = ++count_;
        }
    }
    std::int32_t of(std::int64_t token) const { return index_[static_cast<std::size_t>(token)]; }
    std::int32_t count() const { return count_ + 1; }

  private:
    std::vector<std::int32_t> index_;
    std::int32_t count_ = 0;
};

// Fills one row of a tensor (row index, row of n_per_row floats, zeroed).
using RowFill = std::function<void(std::int64_t row, float* values)>;

struct TensorPlan {
    std::string name;
    std::vector<std::int64_t> ne;
    ggml_type type;
    RowFill fill;  // empty: all zeros
    // Whether rows may be filled on several threads at once, in any order.
    bool parallel_fill = true;
};

// splitmix64: a fast generator whose state is one word, for a row seeded of its own.
std::uint64_t next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::vector<TensorPlan> plan_tensors(const Shape& shape, ggml_type type,
                                     std::optional<std::uint32_t> seed) {
    auto directions = std::make_shared<Directions>();
    if (directions->count() > shape.n_embd)
        fail("the script needs more directions than the shape has dimensions");

    const std::int64_t head_dim = shape.n_embd / shape.n_head;
    const std::int64_t n_embd_kv = head_dim * shape.n_head_kv;

    std::vector<TensorPlan> plans;
    std::int64_t layer = -1;
    auto add = [&](std::string name, std::vector<std::int64_t> ne, ggml_type model_type,
                   RowFill fill) {
        const ggml_type type_of_tensor = tensor_type(model_type, name, layer, shape.n_layer);
        plans.push_back({std::move(name), std::move(ne), type_of_tensor, std::move(fill)});
    };

    add("token_embd.weight", {shape.n_embd, kVocabSize}, type,
        [directions](std::int64_t token, float* values) { values[directions->of(token)] = 1.0f; });
    if (seed && shape.distinct_tokens) {
        plans.back().fill = [directions, seed = *seed, n = shape.n_embd](std::int64_t token,
                                                                         float* values) {
            values[directions->of(token)] = 1.0f;
            // Seeded by token, so that a row's values do not depend on the rows before it.
            std::mt19937 generator(seed * 1000003u + static_cast<std::uint32_t>(token));
            std::uniform_real_distribution<float> feature(-0.25f, 0.25f);
            for (std::int64_t i = directions->count(); i < n; ++i) values[i] = feature(generator);
        };
    }

    for (layer = 0; layer < shape.n_layer; ++layer) {
        const std::string prefix = "blk." + std::to_string(layer) + ".";
        // A norm weight of 1 per element.
        RowFill norm = [n = shape.n_embd](std::int64_t, float* values) {
            std::fill(values, values + n, 1.0f);
        };
        add(prefix + "attn_norm.weight", {shape.n_embd}, GGML_TYPE_F32, norm);
        add(prefix + "attn_q.weight", {shape.n_embd, shape.n_embd}, type, {});
        add(prefix + "attn_q.bias", {shape.n_embd}, GGML_TYPE_F32, {});
        add(prefix + "attn_k.weight", {shape.n_embd, n_embd_kv}, type, {});
        add(prefix + "attn_k.bias", {n_embd_kv}, GGML_TYPE_F32, {});
        add(prefix + "attn_v.weight", {shape.n_embd, n_embd_kv}, type, {});
        add(prefix + "attn_v.bias", {n_embd_kv}, GGML_TYPE_F32, {});
        add(prefix + "attn_output.weight", {shape.n_embd, shape.n_embd}, type, {});
        add(prefix + "ffn_norm.weight", {shape.n_embd}, GGML_TYPE_F32, norm);
        add(prefix + "ffn_gate.weight", {shape.n_embd, shape.n_ff}, type, {});
        add(prefix + "ffn_down.weight", {shape.n_ff, shape.n_embd}, type, {});
        add(prefix + "ffn_up.weight", {shape.n_embd, shape.n_ff}, type, {});
    }

    add("output_norm.weight", {shape.n_embd}, GGML_TYPE_F32,
        [n = shape.n_embd](std::int64_t, float* values) { std::fill(values, values + n, 1.0f); });

    // Row t of the output matrix is t's logit: it points along the direction
    // of every token whose successor t is, and end-of-text along direction 0.
    auto predecessors = std::make_shared<std::vector<std::vector<std::int32_t>>>(kVocabSize);
    for (const auto& link : script::kLinks) {
        (*predecessors)[static_cast<std::size_t>(link.to.id)].push_back(
            directions->of(link.from.id));
    }
    add("output.weight", {shape.n_embd, kVocabSize}, type,
        [directions, predecessors](std::int64_t token, float* values) {
            if (token == script::kEndOfText.id) values[0] = 1.0f;
            for (std::int32_t direction : (*predecessors)[static_cast<std::size_t>(token)]) {
                values[direction] = 1.0f;
            }
        });

    // Random layer weights: every layer matrix and bias, never a norm or the
    // embedding and output matrices, which carry the script.
    if (seed) {
        auto generator = std::make_shared<std::mt19937>(*seed);
        for (std::size_t index = 0; index < plans.size(); ++index) {
            TensorPlan& plan = plans[index];
            if (plan.name.rfind("blk.", 0) != 0 || plan.name.find("norm") != std::string::npos)
                continue;
            const std::int64_t n_per_row = plan.ne[0];
            const float bound = shape.random_bound;
            if (shape.rows_seeded) {
                const std::uint64_t tensor_seed = (std::uint64_t{*seed} << 32) ^ (index << 20);
                plan.fill = [tensor_seed, n_per_row, bound](std::int64_t row, float* values) {
                    std::uint64_t state =
                        tensor_seed ^ static_cast<std::uint64_t>(row) * 0x2545f491ULL;
                    for (std::int64_t i = 0; i < n_per_row; ++i) {
                        // 24 random bits, uniform in [-bound, bound).
                        const auto bits = static_cast<float>(next_random(state) >> 40);
                        values[i] = bound * (bits * (2.0f / 16777216.0f) - 1.0f);
                    }
                };
                continue;
            }
            plan.parallel_fill = false;
            plan.fill = [generator, n_per_row, bound](std::int64_t, float* values) {
                std::uniform_real_distribution<float> weight(-bound, bound);
                for (std::int64_t i = 0; i < n_per_row; ++i) values[i] = weight(*generator);
            };
        }
    }
    return plans;
}

// Converts rows of floats into the tensor's type, quantising on `threads`
// threads: rows are quantised independently, so the bytes do not depend on
// how they are shared out.
void convert_rows(ggml_type type, const float* source, std::int64_t rows, std::int64_t n_per_row,
                  unsigned threads, std::vector<std::uint8_t>& out) {
    const std::size_t row_size = ggml_row_size(type, n_per_row);
    out.resize(row_size * static_cast<std::size_t>(rows));
    switch (type) {
        case GGML_TYPE_F32:
            std::memcpy(out.data(), source, out.size());
            break;
        case GGML_TYPE_F16:
            ggml_fp32_to_fp16_row(source, reinterpret_cast<ggml_fp16_t*>(out.data()),
                                  rows * n_per_row);
            break;
        default: {
            const std::int64_t per_thread = (rows + threads - 1) / threads;
            std::vector<std::jthread> workers;
            for (std::int64_t first = 0; first < rows; first += per_thread) {
                const std::int64_t count = std::min(per_thread, rows - first);
                workers.emplace_back([=, &out] {
                    ggml_quantize_chunk(type, source + first * n_per_row,
                                        out.data() + static_cast<std::size_t>(first) * row_size, 0,
                                        count, n_per_row, nullptr);
                });
            }
            break;
        }
    }
}

// Fills rows first .. first + count of the plan's tensor into `rows`, on `threads` threads.
void fill_rows(const TensorPlan& plan, std::int64_t first, std::int64_t count, unsigned threads,
               std::vector<float>& rows) {
    const std::int64_t n_per_row = plan.ne[0];
    const std::int64_t per_thread = (count + threads - 1) / threads;
    std::vector<std::jthread> workers;
    for (std::int64_t begin = 0; begin < count; begin += per_thread) {
        const std::int64_t end = std::min(count, begin + per_thread);
        auto fill = [&plan, &rows, first, begin, end, n_per_row] {
            for (std::int64_t row = begin; row < end; ++row)
                plan.fill(first + row, rows.data() + row * n_per_row);
        };
        if (threads == 1) {
            fill();
        } else {
            workers.emplace_back(fill);
        }
    }
}

void write_model(const std::string& vocab_path, const std::string& out_path, const Shape& shape,
                 ggml_type type, std::optional<std::uint32_t> seed, unsigned threads) {
    GgufPtr vocab(gguf_init_from_file(vocab_path.c_str(), gguf_init_params{true, nullptr}));
    if (!vocab) fail("cannot read " + vocab_path);

    GgufPtr out(gguf_init_empty());
    gguf_set_kv(out.get(), vocab.get());
    gguf_set_val_str(out.get(), "general.architecture", "qwen2");
    gguf_set_val_str(out.get(), "general.name",
                     seed ? "scripted test model (random layers)" : "scripted test model");
    gguf_set_val_u32(out.get(), "general.file_type",
                     type == GGML_TYPE_F32      ? LLAMA_FTYPE_ALL_F32
                     : type == GGML_TYPE_F16    ? LLAMA_FTYPE_MOSTLY_F16
                     : type == kQ4KM            ? LLAMA_FTYPE_MOSTLY_Q4_K_M
                     : type == GGML_TYPE_Q4_0   ? LLAMA_FTYPE_MOSTLY_Q4_0
                     : type == GGML_TYPE_IQ4_NL ? LLAMA_FTYPE_MOSTLY_IQ4_NL
                     : type == GGML_TYPE_Q2_K   ? LLAMA_FTYPE_MOSTLY_Q2_K
                                                : LLAMA_FTYPE_MOSTLY_Q8_0);
    gguf_set_val_u32(out.get(), "qwen2.block_count", static_cast<std::uint32_t>(shape.n_layer));
    gguf_set_val_u32(out.get(), "qwen2.context_length", 32768);
    gguf_set_val_u32(out.get(), "qwen2.embedding_length", static_cast<std::uint32_t>(shape.n_embd));
    gguf_set_val_u32(out.get(), "qwen2.feed_forward_length",
                     static_cast<std::uint32_t>(shape.n_ff));
    gguf_set_val_u32(out.get(), "qwen2.attention.head_count",
                     static_cast<std::uint32_t>(shape.n_head));
    gguf_set_val_u32(out.get(), "qwen2.attention.head_count_kv",
                     static_cast<std::uint32_t>(shape.n_head_kv));
    gguf_set_val_f32(out.get(), "qwen2.rope.freq_base", 1000000.0f);
    gguf_set_val_f32(out.get(), "qwen2.attention.layer_norm_rms_epsilon", 1e-6f);

    std::vector<TensorPlan> plans = plan_tensors(shape, type, seed);

    GgmlPtr tensors(
        ggml_init(ggml_init_params{ggml_tensor_overhead() * (plans.size() + 1), nullptr, true}));
    for (const auto& plan : plans) {
        if (plan.ne[0] % ggml_blck_size(plan.type) != 0)
            fail(plan.name + ": rows do not fit the type's blocks");
        ggml_tensor* tensor =
            plan.ne.size() == 1
                ? ggml_new_tensor_1d(tensors.get(), plan.type, plan.ne[0])
                : ggml_new_tensor_2d(tensors.get(), plan.type, plan.ne[0], plan.ne[1]);
        ggml_set_name(tensor, plan.name.c_str());
        gguf_add_tensor(out.get(), tensor);
    }

    // Written under a temporary name and renamed, so that a reader never sees
    // half a model.
    const std::string temporary = out_path + ".partial";
    FilePtr file(std::fopen(temporary.c_str(), "wb"));
    if (!file) fail("cannot write " + temporary);
    if (!gguf_write_to_file_ptr(out.get(), file.get(), true))
        fail("cannot write the header of " + temporary);

    const std::size_t alignment = gguf_get_alignment(out.get());
    std::vector<float> rows;
    std::vector<std::uint8_t> converted;
    std::size_t written = 0;
    for (std::size_t index = 0; index < plans.size(); ++index) {
        const TensorPlan& plan = plans[index];
        const std::size_t offset =
            gguf_get_tensor_offset(out.get(), static_cast<std::int64_t>(index));
        std::vector<std::uint8_t> padding(offset - written, 0);
        std::fwrite(padding.data(), 1, padding.size(), file.get());
        written = offset;

        const std::int64_t n_per_row = plan.ne[0];
        const std::int64_t n_rows = plan.ne.size() == 1 ? 1 : plan.ne[1];
        constexpr std::int64_t kRowsPerChunk = 4096;
        for (std::int64_t first = 0; first < n_rows; first += kRowsPerChunk) {
            const std::int64_t count = std::min(kRowsPerChunk, n_rows - first);
            rows.assign(static_cast<std::size_t>(count * n_per_row), 0.0f);
            if (plan.fill) fill_rows(plan, first, count, plan.parallel_fill ? threads : 1, rows);
            convert_rows(plan.type, rows.data(), count, n_per_row, threads, converted);
            if (std::fwrite(converted.data(), 1, converted.size(), file.get()) !=
                converted.size()) {
                fail("cannot write " + temporary);
            }
            written += converted.size();
        }
    }
    std::vector<std::uint8_t> tail((alignment - written % alignment) % alignment, 0);
    std::fwrite(tail.data(), 1, tail.size(), file.get());
    if (std::fflush(file.get()) != 0 || std::ferror(file.get())) fail("cannot write " + temporary);
    file.reset();

    std::error_code error;
    std::filesystem::rename(temporary, out_path, error);
    if (error) fail("cannot rename " + temporary + " to " + out_path + ": " + error.message());
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    check_vocabulary(options.vocab);

    if (!options.out_dir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(options.out_dir, error);
        if (error) fail("cannot create " + options.out_dir + ": " + error.message());
        const std::filesystem::path dir(options.out_dir);
        const Shape& shape = kShapes[0];
        write_model(options.vocab, (dir / script::kFileName).string(), shape, shape.default_type,
                    std::nullopt, options.threads);
        write_model(options.vocab, (dir / script::kRandomFileName).string(), shape,
                    shape.default_type, script::kRandomSeed, options.threads);
        write_model(options.vocab, (dir / script::kRandomQ8FileName).string(), shape,
                    GGML_TYPE_Q8_0, script::kRandomSeed, options.threads);
        const Shape& attention = kShapes[1];
        write_model(options.vocab, (dir / script::kAttentionFileName).string(), attention,
                    attention.default_type, script::kRandomSeed, options.threads);
        const Shape& repacked = kShapes[2];
        write_model(options.vocab, (dir / script::kRandomQ4KMFileName).string(), repacked,
                    repacked.default_type, script::kRandomSeed, options.threads);
        write_model(options.vocab, (dir / script::kRandomQ4_0FileName).string(), repacked,
                    GGML_TYPE_Q4_0, script::kRandomSeed, options.threads);
        write_model(options.vocab, (dir / script::kRandomIQ4NLFileName).string(), repacked,
                    GGML_TYPE_IQ4_NL, script::kRandomSeed, options.threads);
        write_model(options.vocab, (dir / script::kRandomQ2KFileName).string(), repacked,
                    GGML_TYPE_Q2_K, script::kRandomSeed, options.threads);
        return 0;
    }
    write_model(options.vocab, options.out, *options.shape,
                options.type.value_or(options.shape->default_type), options.random_seed,
                options.threads);
    return 0;
}
