// raw_loop: the fastest the service's work can be done on this machine with
// this llama.cpp build. It drives the library directly, with the settings the
// service uses for every request (a sequence of 8192 positions, the positions
// of one of the service's slots, with flash attention and an f16 cache, the
// history decoded in calls of 512 with logits for the last token only, T
// threads for one-token decodes and T + 1 for batches, and waits at the
// barriers that spin without yielding, as on a quiet machine; greedy
// sampling), once
// in a context created for each request and once in one context kept and
// cleared between requests, as the service keeps its conversations; and prints
// what it measured as one JSON object on standard output.
//
//   raw_loop --model FILE [--sizes 1,512,2048,6000] [--repeats 3]
//            [--gen-tokens 128] [--gen-prompt TEXT] [--history-word TEXT]
//            [--threads T] [--threads-batch N] [--bandwidth-mib 1024] [--no-reuse]

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/barrier_waits.h"
#include "gguf.h"
#include "llama-cpp.h"
#include "llama.h"
#include "memory_bandwidth.h"

namespace kestrovan::bench {
namespace {

// Positions in each context that make_context creates, and the source of the upper limit on
// --sizes. A larger value raises both together.
constexpr int context_size = 8192;
// Both the capacity of the batch and the point at which decode_history sends it off. The two uses
// must stay equal, because batch_add writes without a bounds check.
constexpr int chunk_size = 512;

using Clock = std::chrono::steady_clock;

// The steady clock never jumps when the system time is adjusted, so a difference of two readings
// is a true duration in milliseconds, with its fraction kept.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the calling thread: unlike wall time, it hardly changes when
// other work competes for the processors.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Page faults served without disk reads, counted for the whole process since it started and so
// including the library's worker threads. A single reading means little; callers subtract one
// taken earlier.
long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The defaults are a full run. Zero has a meaning of its own in three fields: threads and
// threads_batch are then derived in run from the processor count, and bandwidth_mib skips the
// memory measurement.
struct Options {
    std::string model;
    std::vector<int> sizes{1, 512, 2048, 6000};
    int repeats = 3;
    int gen_tokens = 128;
    std::string gen_prompt = "hi";
    std::string history_word = " the";
    int threads = 0;
    int threads_batch = 0;  // 0: one more than the generation threads, at most the processors
    int bandwidth_mib = 1024;
    bool reuse = true;
};

// Ends the process with status 2, which tells a bad command line from a failed measurement, for
// which run returns 1. Callers rely on it not returning and have no recovery path after the call.
[[noreturn]] void usage_error(const std::string& what) {
    std::cerr
        << "raw_loop: " << what << "\n"
        << "usage: raw_loop --model FILE [--sizes 1,512,2048,6000] [--repeats N] [--gen-tokens N]\n"
        << "                [--gen-prompt TEXT] [--history-word TEXT] [--threads T] "
           "[--threads-batch N]\n"
        << "                [--bandwidth-mib N] [--no-reuse]\n";
    std::exit(2);
}

// Accepts plain decimal digits and nothing else. An empty text or a number too large for int sets
// ec, "12x" stops before the end of the text, and "-3" fails the sign test. Zero passes, so
// callers that need at least 1 must enforce it themselves.
int parse_int(std::string_view text, const char* option) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 0) {
        usage_error(std::string("bad number for ") + option + ": " + std::string(text));
    }
    return value;
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the argument after the option and moves the loop's own index onto it, so the
        // loop's next step lands on the following option. A value that itself begins with dashes
        // is therefore taken as a value. Call it once per option.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) usage_error(std::string("missing value for ") + std::string(arg));
            return argv[++i];
        };
        if (arg == "--model") {
            options.model = value();
        } else if (arg == "--sizes") {
            // The given list replaces the defaults, and a second --sizes replaces the first.
            options.sizes.clear();
            std::string list(value());
            std::stringstream stream(list);
            for (std::string item; std::getline(stream, item, ',');) {
                const int size = parse_int(item, "--sizes");
                // At most 8191, so that a history leaves at least one of the 8192 positions free.
                if (size < 1 || size > context_size - 1)
                    usage_error("history sizes must be in 1.." + std::to_string(context_size - 1));
                options.sizes.push_back(size);
            }
        } else if (arg == "--repeats") {
            // A zero is raised to 1, so each list of figures gets at least one entry.
            options.repeats = std::max(1, parse_int(value(), "--repeats"));
        } else if (arg == "--gen-tokens") {
            // At least one token, because the median taken in run indexes into the list of step
            // times, which must not be empty.
            options.gen_tokens = std::max(1, parse_int(value(), "--gen-tokens"));
        } else if (arg == "--gen-prompt") {
            options.gen_prompt = value();
        } else if (arg == "--history-word") {
            options.history_word = value();
        } else if (arg == "--threads") {
            options.threads = parse_int(value(), "--threads");
        } else if (arg == "--threads-batch") {
            options.threads_batch = parse_int(value(), "--threads-batch");
        } else if (arg == "--bandwidth-mib") {
            options.bandwidth_mib = parse_int(value(), "--bandwidth-mib");
        } else if (arg == "--no-reuse") {
            options.reuse = false;
        } else {
            usage_error("unknown argument " + std::string(arg));
        }
    }
    if (options.model.empty()) usage_error("--model is required");
    return options;
}

// The service's rule: one processor is left to the rest of the process.
int processors_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on, which can be fewer than the machine has, for
    // instance under taskset. A result of 0 means unknown, and run then falls back to a fixed
    // thread count.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    return CPU_COUNT(&set);
}

// The one batch of a request, released with it.
class Batch {
  public:
    // Room for chunk_size token ids, with no embeddings (the 0) and at most one sequence id per
    // token (the 1).
    Batch() : batch_(llama_batch_init(chunk_size, 0, 1)) {}
    ~Batch() { llama_batch_free(batch_); }
    // A copy would hold the same array pointers, and the second destructor would free them again.
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    llama_batch& get() { return batch_; }

  private:
    llama_batch batch_;
};

// Appends one token to sequence 0. The caller must keep n_tokens below chunk_size. The logits flag
// decides whether the decode keeps an output row for this token, and sampling needs that row.
void batch_add(llama_batch& batch, llama_token token, llama_pos pos, bool logits) {
    const int n = batch.n_tokens;
    batch.token[n] = token;
    batch.pos[n] = pos;
    batch.n_seq_id[n] = 1;
    batch.seq_id[n][0] = 0;
    batch.logits[n] = logits ? 1 : 0;
    batch.n_tokens = n + 1;
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text) {
    // A first guess of one token per two bytes, with at least 8 slots: 100 bytes of text get 50.
    // If that is too few, llama_tokenize returns the needed count negated, so -60 leads to a
    // resize to 60 and a second call. The two flags add no start or end tokens, but turn the text
    // of special tokens into their ids.
    std::vector<llama_token> tokens(std::max<std::size_t>(8, text.size() / 2));
    int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                           static_cast<int32_t>(tokens.size()), false, true);
    if (n < 0) {
        tokens.resize(static_cast<std::size_t>(-n));
        n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                           static_cast<int32_t>(tokens.size()), false, true);
    }
    tokens.resize(static_cast<std::size_t>(std::max(n, 0)));
    return tokens;
}

std::string token_piece(const llama_vocab* vocab, llama_token token) {
    // The same two-call pattern as tokenize, starting from 8 bytes: a longer piece reports its
    // negated length, and the second call has exactly that much room. The last argument renders
    // control tokens as their text.
    std::string piece(8, '\0');
    int n = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0,
                                 true);
    if (n < 0) {
        piece.resize(static_cast<std::size_t>(-n));
        n = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0,
                                 true);
    }
    piece.resize(static_cast<std::size_t>(std::max(n, 0)));
    return piece;
}

// Settings not assigned here keep the library's defaults. The result is null when creation fails,
// so callers test it before use. The context refers to the model and must be destroyed before it.
llama_context_ptr make_context(llama_model* model, int threads, int threads_batch) {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = context_size;
    params.n_threads = threads;
    params.n_threads_batch = threads_batch;
    params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
    return llama_context_ptr(llama_init_from_model(model, params));
}

// Decodes the history from position 0 the way the service does; false on a failed decode.
bool decode_history(llama_context* ctx, llama_batch& batch,
                    const std::vector<llama_token>& history) {
    batch.n_tokens = 0;
    const auto count = static_cast<int>(history.size());
    // A full batch is sent when the next token arrives, not when it fills, so the last call's
    // tokens are still in the batch on return. 6000 tokens make 11 calls of 512 and a last one of
    // 368; exactly 512 make a single call. Callers depend on this: batch.n_tokens - 1 is the index
    // of the one token with logits, here 367.
    for (int i = 0; i < count; ++i) {
        if (batch.n_tokens == chunk_size) {
            if (llama_decode(ctx, batch) != 0) return false;
            batch.n_tokens = 0;
        }
        batch_add(batch, history[static_cast<std::size_t>(i)], i, i == count - 1);
    }
    // An empty history decodes nothing and counts as success, but leaves no logits to sample from.
    // The callers' histories hold at least one token.
    return batch.n_tokens == 0 || llama_decode(ctx, batch) == 0;
}

// Repeats the word's tokens until there are exactly size of them, cutting the last repetition
// short if need be: tokens 5, 9 and a size of 5 give 5, 9, 5, 9, 5. The word must not be empty, or
// the remainder would divide by zero; run checks that first.
std::vector<llama_token> history_of(const std::vector<llama_token>& word, int size) {
    std::vector<llama_token> history;
    history.reserve(static_cast<std::size_t>(size));
    while (static_cast<int>(history.size()) < size) {
        history.push_back(word[history.size() % word.size()]);
    }
    return history;
}

// Figures of one history size, one entry per repeat.
struct HistoryFigures {
    int tokens = 0;
    std::vector<double> ctx_create_ms, ctx_create_cpu_ms, ctx_create_faults, decode_ms,
        decode_faults, first_token_ms, free_ms;
    std::vector<double> reused_clear_ms, reused_decode_ms, reused_first_token_ms;
    // Stays false once one repeat has disagreed, just as the largest difference below keeps the
    // worst value over the repeats.
    bool reused_same_answer = true;
    double reused_max_logit_diff = 0.0;
    llama_token first_token = -1;
    std::vector<float> fresh_logits;  // of the last repeat, to compare the reused context against
};

struct GenerationFigures {
    int prompt_tokens = 0;
    int tokens = 0;
    std::vector<double> seconds, tokens_per_s, step_ms_median;
};

// Numbers carry six significant digits, and an empty vector gives [], which is still valid JSON.
std::string json_list(const std::vector<double>& values) {
    std::ostringstream out;
    out.precision(6);
    out << '[';
    for (std::size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
    out << ']';
    return out.str();
}

std::string json_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char code[8];
            std::snprintf(code, sizeof(code), "\\u%04x", static_cast<unsigned char>(c));
            out += code;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Bytes that one generated token reads: every tensor, except that a separate
// output matrix makes the token-embedding table a lookup of one row.
std::uint64_t weight_bytes_per_token(const std::string& path) {
    // The first field asks for no tensor data, so the file's header is read but the weights are
    // not loaded. A file that cannot be opened or parsed yields 0, which run reports as a bound of
    // 0.
    gguf_init_params params{true, nullptr};
    std::unique_ptr<gguf_context, decltype(&gguf_free)> gguf(
        gguf_init_from_file(path.c_str(), params), gguf_free);
    if (!gguf) return 0;
    // Without an output matrix of its own, a model uses the embedding table for the output too,
    // and then the whole table is read per token and must be counted.
    const bool separate_output = gguf_find_tensor(gguf.get(), "output.weight") >= 0;
    std::uint64_t total = 0;
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf.get()); ++i) {
        if (separate_output &&
            std::string_view(gguf_get_tensor_name(gguf.get(), i)) == "token_embd.weight")
            continue;
        total += gguf_get_tensor_size(gguf.get(), i);
    }
    return total;
}

// Drops the library's log lines. The program's own errors go to standard error directly and are
// not affected.
void quiet_log(ggml_log_level, const char*, void*) {}

int run(const Options& options) {
    // With 8 processors and no options this gives 7 threads and 8 for batches; with 1 it gives 1
    // and 1; with an unknown count, 4 and 4. A --threads value of 12 on 8 processors still gets 8
    // for batches, unless --threads-batch says otherwise.
    const int processors = processors_available();
    const int threads =
        options.threads > 0 ? options.threads : (processors > 0 ? std::max(1, processors - 1) : 4);

    // A history call takes the spare processor too, as the service's do on
    // a quiet machine while no answer is being read.
    const int threads_batch = options.threads_batch > 0 ? options.threads_batch
                              : processors > 0          ? std::min(threads + 1, processors)
                                                        : threads;
    llama_log_set(quiet_log, nullptr);
    llama_backend_init();
    kestrovan::yield_at_barriers(false);

    auto load_start = Clock::now();
    llama_model_ptr model(
        llama_model_load_from_file(options.model.c_str(), llama_model_default_params()));
    const double load_ms = ms_since(load_start);
    if (!model) {
        std::cerr << "raw_loop: cannot load " << options.model << "\n";
        return 1;
    }
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    const auto word = tokenize(vocab, options.history_word);
    const auto gen_prompt = tokenize(vocab, options.gen_prompt);
    if (word.empty() || gen_prompt.empty()) {
        std::cerr << "raw_loop: the history word and the generation prompt must yield tokens\n";
        return 1;
    }
    const auto n_vocab = static_cast<std::size_t>(llama_vocab_n_tokens(vocab));
    Batch batch_owner;
    llama_batch* batch = &batch_owner.get();
    // Greedy sampling takes the token with the highest logit and keeps no state between calls, so
    // one sampler can serve all the contexts without one request influencing the next.
    llama_sampler_ptr sampler(llama_sampler_init_greedy());

    // One untimed pass: the first decodes after loading fault the mapped weights in.
    {
        auto ctx = make_context(model.get(), threads, threads_batch);
        if (!ctx || !decode_history(ctx.get(), *batch, history_of(word, 64))) {
            std::cerr << "raw_loop: warm-up decode failed\n";
            return 1;
        }
    }

    std::vector<HistoryFigures> histories;
    for (int size : options.sizes) histories.push_back(HistoryFigures{.tokens = size});

    // The repeats are the outer loop, so a slow spell of the machine touches one repeat of several
    // sizes rather than all the repeats of one size.
    for (int repeat = 0; repeat < options.repeats; ++repeat) {
        for (auto& figures : histories) {
            const auto history = history_of(word, figures.tokens);

            // A request as the service serves it: new context, history, first token.
            const double cpu_start = thread_cpu_ms();
            const long faults_start = minor_faults();
            // This start also serves first_token_ms, which thus spans context creation, history
            // decode, sampling and rendering the piece. Decoding has a start of its own.
            auto start = Clock::now();
            auto ctx = make_context(model.get(), threads, threads_batch);
            if (!ctx) {
                std::cerr << "raw_loop: context creation failed\n";
                return 1;
            }
            figures.ctx_create_ms.push_back(ms_since(start));
            figures.ctx_create_cpu_ms.push_back(thread_cpu_ms() - cpu_start);
            figures.ctx_create_faults.push_back(static_cast<double>(minor_faults() - faults_start));
            const long decode_faults_start = minor_faults();
            auto decode_start = Clock::now();
            if (!decode_history(ctx.get(), *batch, history)) {
                std::cerr << "raw_loop: history decode failed at " << figures.tokens << " tokens\n";
                return 1;
            }
            figures.decode_ms.push_back(ms_since(decode_start));
            figures.decode_faults.push_back(
                static_cast<double>(minor_faults() - decode_faults_start));
            const llama_token first =
                llama_sampler_sample(sampler.get(), ctx.get(), batch->n_tokens - 1);
            const std::string piece = token_piece(vocab, first);
            figures.first_token_ms.push_back(ms_since(start));
            figures.first_token = first;
            // The pointer leads into memory the context owns, so the values are copied before the
            // context is reset below. The reused pass later in this repeat compares against that
            // copy.
            const float* logits = llama_get_logits_ith(ctx.get(), batch->n_tokens - 1);
            figures.fresh_logits.assign(logits, logits + n_vocab);
            auto free_start = Clock::now();
            ctx.reset();
            figures.free_ms.push_back(ms_since(free_start));
            (void)piece;
        }

        // Goes on to the next repeat, so the lists of the reused context stay empty; the output
        // leaves their keys out under the same condition.
        if (!options.reuse) continue;
        // One context kept and cleared between requests, as the service does it.
        // Its answers are compared with a fresh context's for the same history.
        auto reused = make_context(model.get(), threads, threads_batch);
        if (!reused) {
            std::cerr << "raw_loop: context creation failed\n";
            return 1;
        }
        for (auto& figures : histories) {
            const auto history = history_of(word, figures.tokens);
            auto start = Clock::now();
            // Forgets which positions are occupied, so that the next history can start at 0 again.
            // With false the cache's buffers are not wiped, which keeps the call cheap; the old
            // contents stay in memory but belong to no position.
            llama_memory_clear(llama_get_memory(reused.get()), false);
            figures.reused_clear_ms.push_back(ms_since(start));
            auto decode_start = Clock::now();
            if (!decode_history(reused.get(), *batch, history)) {
                std::cerr << "raw_loop: history decode failed in the reused context\n";
                return 1;
            }
            figures.reused_decode_ms.push_back(ms_since(decode_start));
            const llama_token first =
                llama_sampler_sample(sampler.get(), reused.get(), batch->n_tokens - 1);
            figures.reused_first_token_ms.push_back(ms_since(start));
            // first_token comes from the fresh context of this same repeat, so the fresh pass has
            // to run before this one.
            figures.reused_same_answer = figures.reused_same_answer && first == figures.first_token;
            const float* logits = llama_get_logits_ith(reused.get(), batch->n_tokens - 1);
            // The largest absolute difference over the whole vocabulary: differences of 0.1, 0.3
            // and 0.2 give 0.3. It can show a deviation too small to change the chosen token.
            double diff = 0.0;
            for (std::size_t i = 0; i < n_vocab; ++i) {
                diff = std::max(
                    diff, static_cast<double>(std::fabs(logits[i] - figures.fresh_logits[i])));
            }
            figures.reused_max_logit_diff = std::max(figures.reused_max_logit_diff, diff);
        }
    }

    // Generation: the service's loop (sample, end test, piece, one-token decode)
    // for a fixed number of tokens, never stopping early.
    GenerationFigures generation{.prompt_tokens = static_cast<int>(gen_prompt.size()),
                                 .tokens = options.gen_tokens};
    for (int repeat = 0; repeat < options.repeats; ++repeat) {
        auto ctx = make_context(model.get(), threads, threads_batch);
        if (!ctx || !decode_history(ctx.get(), *batch, gen_prompt)) {
            std::cerr << "raw_loop: generation prompt decode failed\n";
            return 1;
        }
        std::vector<double> steps;
        steps.reserve(static_cast<std::size_t>(options.gen_tokens));
        // The prompt occupies positions 0 to n - 1, so the first generated token goes to n: after
        // a prompt of 3 tokens, 128 generated ones take positions 3 to 130.
        int position = static_cast<int>(gen_prompt.size());
        std::size_t piece_bytes = 0;
        // Starts after the context is made and the prompt decoded, so the rate covers generation
        // steps alone.
        auto start = Clock::now();
        for (int i = 0; i < options.gen_tokens; ++i) {
            auto step_start = Clock::now();
            // Reads the logits of the decode before: first those of the prompt's last token, later
            // those of the single token of the previous step, at index 0. Sampling must therefore
            // come before the batch is emptied and refilled.
            const llama_token token =
                llama_sampler_sample(sampler.get(), ctx.get(), batch->n_tokens - 1);
            // An end-of-generation token adds no bytes but is still decoded like the others, so
            // the number of steps is fixed.
            piece_bytes += llama_vocab_is_eog(vocab, token) ? 0 : token_piece(vocab, token).size();
            batch->n_tokens = 0;
            batch_add(*batch, token, position, true);
            if (llama_decode(ctx.get(), *batch) != 0) {
                std::cerr << "raw_loop: generation decode failed\n";
                return 1;
            }
            ++position;
            steps.push_back(ms_since(step_start));
        }
        const double seconds = ms_since(start) / 1000.0;
        generation.seconds.push_back(seconds);
        generation.tokens_per_s.push_back(options.gen_tokens / seconds);
        // Puts the middle value in its place without a full sort. For an even count it is the
        // upper of the two middle ones: of 128 steps, the 65th fastest. The steps are no longer in
        // time order afterwards.
        std::nth_element(steps.begin(),
                         steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2),
                         steps.end());
        generation.step_ms_median.push_back(steps[steps.size() / 2]);
        (void)piece_bytes;
    }

    // Asked for while the model is still loaded. After the reset below, vocab points into freed
    // memory and must not be used; the contexts have already gone with their loops.
    const std::uint64_t model_bytes = llama_model_size(model.get());
    const std::uint64_t read_bytes = weight_bytes_per_token(options.model);
    model.reset();
    llama_backend_free();

    // MiB to bytes: 1024 becomes 1073741824. With 0 both measurements are skipped and the
    // bandwidth figures are 0.
    const auto buffer_bytes = static_cast<std::size_t>(options.bandwidth_mib) << 20;
    const double bandwidth_t =
        buffer_bytes ? measure_read_bandwidth(buffer_bytes, threads, 5) : 0.0;
    const int all = std::max(processors, 1);
    const double bandwidth_all = buffer_bytes ? measure_read_bandwidth(buffer_bytes, all, 5) : 0.0;
    // The better of the two thread counts is kept, since the bound below is meant as a ceiling.
    const double bandwidth = std::max(bandwidth_t, bandwidth_all);

    // The object is assembled in memory and printed once everything has succeeded. A run that
    // fails earlier writes nothing to standard output.
    std::ostringstream out;
    out.precision(6);
    out << "{\"model\":" << json_text(options.model) << ",\"model_bytes\":" << model_bytes
        << ",\"weight_bytes_per_token\":" << read_bytes << ",\"processors\":" << processors
        << ",\"threads\":" << threads << ",\"threads_batch\":" << threads_batch
        << ",\"n_ctx\":" << context_size << ",\"chunk\":" << chunk_size
        << ",\"load_ms\":" << load_ms << ",\"repeats\":" << options.repeats << ",\"history\":[";
    for (std::size_t i = 0; i < histories.size(); ++i) {
        const auto& h = histories[i];
        out << (i ? "," : "") << "{\"tokens\":" << h.tokens
            << ",\"ctx_create_ms\":" << json_list(h.ctx_create_ms)
            << ",\"ctx_create_cpu_ms\":" << json_list(h.ctx_create_cpu_ms)
            << ",\"ctx_create_faults\":" << json_list(h.ctx_create_faults)
            << ",\"decode_ms\":" << json_list(h.decode_ms)
            << ",\"decode_faults\":" << json_list(h.decode_faults)
            << ",\"first_token_ms\":" << json_list(h.first_token_ms)
            << ",\"free_ms\":" << json_list(h.free_ms) << ",\"first_token\":" << h.first_token;
        if (options.reuse) {
            out << ",\"reused_clear_ms\":" << json_list(h.reused_clear_ms)
                << ",\"reused_decode_ms\":" << json_list(h.reused_decode_ms)
                << ",\"reused_first_token_ms\":" << json_list(h.reused_first_token_ms)
                << ",\"reused_same_answer\":" << (h.reused_same_answer ? "true" : "false")
                << ",\"reused_max_logit_diff\":" << h.reused_max_logit_diff;
        }
        out << '}';
    }
    // The bound at the end is the memory bandwidth divided by the bytes read per token: 40e9 bytes
    // per second over 4e9 bytes gives 10 tokens per second. It is 0 when the weight size could not
    // be read, which avoids a division by zero.
    out << "],\"generation\":{\"prompt_tokens\":" << generation.prompt_tokens
        << ",\"tokens\":" << generation.tokens << ",\"seconds\":" << json_list(generation.seconds)
        << ",\"tokens_per_s\":" << json_list(generation.tokens_per_s)
        << ",\"step_ms_median\":" << json_list(generation.step_ms_median) << "}"
        << ",\"bandwidth\":{\"buffer_bytes\":" << buffer_bytes
        << ",\"bytes_per_s_threads\":" << bandwidth_t << ",\"bytes_per_s_all\":" << bandwidth_all
        << ",\"bytes_per_s\":" << bandwidth << ",\"bound_tokens_per_s\":"
        << (read_bytes ? bandwidth / static_cast<double>(read_bytes) : 0.0) << "}}\n";
    std::cout << out.str();
    return 0;
}

}  // namespace
}  // namespace kestrovan::bench

int main(int argc, char** argv) {
    return kestrovan::bench::run(kestrovan::bench::parse_options(argc, argv));
}
