// With repacked weights, every logit row is the one its sequence gets alone, bit for bit.
//
// The CPU backend multiplies repacked matrices four (on AVX-512 also sixteen)
// activation rows at a time with one kernel and the rows left over with
// another, so a row's numbers could depend on how many rows share its
// product. These tests load the random 1024-wide models in Q4_K_M, Q4_0,
// IQ4_NL and (where AVX-512 repacks it) Q2_K with repacking on, drive
// llama.cpp with the service's context settings and compare every logit of
// each conversation with the same conversation decoded alone with 2 threads:
// steps of 1 to 8, 12 and 16 sequences at once and with 5 threads, a kept
// prefix of whole calls against a fresh decode, and a call of n tokens of
// one sequence against the same tokens stepped one by one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ggml-cpu.h>
#include <llama-cpp.h>

#include "engine/context_settings.h"
#include "engine/history_layout.h"
#include "engine/llama_handles.h"
#include "engine/model_store.h"
#include "support/test_engine.h"
#include "test_model/scripted_model.h"

namespace kestrovan {
namespace {

using Row = std::vector<float>;

constexpr std::size_t kSlots = 16;
constexpr int kReferenceThreads = 2;
constexpr int kOtherThreads = 5;
constexpr std::size_t kSteps = 3;

// A conversation: its history, decoded in the service's calls, then tokens
// stepped one at a time. Fixed tokens, so a differing row changes nothing after it.
struct Conversation {
    TokenHistory history;
    TokenHistory steps;
};

TokenHistory tokens_from(llama_token first, std::size_t count) {
    TokenHistory tokens(count);
    for (std::size_t i = 0; i < count; ++i) tokens[i] = first + static_cast<llama_token>(i * 7);
    return tokens;
}

// Conversation k: histories of different lengths, so that the sequences'
// steps attend over different spans.
Conversation conversation(std::size_t k, std::size_t history) {
    const auto first = static_cast<llama_token>(1000 + 3000 * k);
    return Conversation{tokens_from(first, history),
                        tokens_from(first + 7 * static_cast<llama_token>(history), kSteps)};
}

class Context {
  public:
    Context(llama_model* model, int threads)
        : context_(llama_init_from_model(model, shared_context_params(kSlots, threads))),
          vocabulary_(static_cast<std::size_t>(llama_vocab_n_tokens(llama_model_get_vocab(model)))),
          batch_(kHistoryCall) {}

    bool made() const { return context_ != nullptr; }

    // One piece of a decode: tokens [first, end) of `tokens` in `slot` at
    // positions from `position`; `last` asks for the logits of its last token.
    struct Piece {
        std::size_t slot;
        const TokenHistory* tokens;
        std::size_t first;
        std::size_t end;
        bool last;
        std::size_t position;
    };

    // One llama_decode of all the pieces; the rows asked for, in order.
    std::vector<Row> decode(const std::vector<Piece>& pieces) {
        batch_.clear();
        for (const Piece& piece : pieces) {
            for (std::size_t i = piece.first; i < piece.end; ++i) {
                batch_.add((*piece.tokens)[i],
                           static_cast<llama_pos>(piece.position + (i - piece.first)),
                           static_cast<llama_seq_id>(piece.slot), piece.last && i + 1 == piece.end);
            }
        }
        EXPECT_EQ(llama_decode(context_.get(), batch_.get()), 0);
        std::vector<Row> rows;
        for (std::int32_t i = 0; i < batch_.size(); ++i) {
            if (batch_.get().logits[i]) rows.push_back(row(i));
        }
        return rows;
    }

    // A history call of `slot`: history[first, end); the last token's logits at the history's end.
    std::optional<Row> history_call(std::size_t slot, const TokenHistory& history,
                                    std::size_t first, std::size_t end) {
        std::vector<Row> rows =
            decode({{slot, &history, first, end, end == history.size(), first}});
        if (rows.empty()) return std::nullopt;
        return rows.front();
    }

    // A whole history from `first` on, in the service's calls.
    Row history(std::size_t slot, const TokenHistory& history, std::size_t first = 0) {
        std::optional<Row> last;
        for (std::size_t size : history_call_sizes(history.size(), first)) {
            last = history_call(slot, history, first, first + size);
            first += size;
        }
        return last.value_or(Row{});
    }

    // Step `index` of each conversation in its slot, all in one decode.
    std::vector<Row> step(const std::vector<std::pair<std::size_t, const Conversation*>>& slots,
                          std::size_t index) {
        std::vector<Piece> pieces;
        for (const auto& [slot, c] : slots) {
            pieces.push_back({slot, &c->steps, index, index + 1, true, c->history.size() + index});
        }
        return decode(pieces);
    }

    void clear() { llama_memory_clear(llama_get_memory(context_.get()), true); }

    void remove(std::size_t slot, std::size_t first) {
        ASSERT_TRUE(llama_memory_seq_rm(llama_get_memory(context_.get()),
                                        static_cast<llama_seq_id>(slot),
                                        static_cast<llama_pos>(first), -1));
    }

  private:
    Row row(std::int32_t index) const {
        const float* logits = llama_get_logits_ith(context_.get(), index);
        return Row(logits, logits + vocabulary_);
    }

    llama_context_ptr context_;
    std::size_t vocabulary_;
    Batch batch_;
};

// A conversation alone in `slot` of the emptied context: its last history
// row, then one row per step.
std::vector<Row> alone(Context& context, std::size_t slot, const Conversation& c) {
    context.clear();
    std::vector<Row> rows{context.history(slot, c.history)};
    for (std::size_t i = 0; i < c.steps.size(); ++i)
        rows.push_back(context.step({{slot, &c}}, i)[0]);
    return rows;
}

// Bit for bit; on a difference, how many rows differ and by how much at most.
::testing::AssertionResult same_rows(const std::vector<Row>& seen,
                                     const std::vector<Row>& expected) {
    if (seen.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << seen.size() << " rows of logits, expected " << expected.size();
    }
    std::size_t differing = 0;
    float largest = 0;
    for (std::size_t row = 0; row < expected.size(); ++row) {
        if (std::memcmp(seen[row].data(), expected[row].data(),
                        expected[row].size() * sizeof(float)) == 0)
            continue;
        ++differing;
        for (std::size_t i = 0; i < expected[row].size(); ++i)
            largest = std::max(largest, std::abs(seen[row][i] - expected[row][i]));
    }
    if (differing == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << differing << " of " << expected.size() << " rows differ, by up to " << largest;
}

// Loads `file` with repacked weights and says whether llama.cpp put any
// matrix in its repacked buffer (it names the buffer in its log).
struct RepackedModel {
    llama_model_ptr model;
    bool repacked = false;
};

RepackedModel load_repacked(const std::string& file) {
    static std::mutex mutex;
    static std::string logged;
    ggml_log_callback previous = nullptr;
    void* previous_data = nullptr;
    llama_log_get(&previous, &previous_data);
    logged.clear();
    llama_log_set(
        [](ggml_log_level, const char* text, void*) {
            std::lock_guard lock(mutex);
            logged += text;
        },
        nullptr);
    const std::string path = std::string(KESTROVAN_TEST_MODEL_DIR) + "/" + file;
    RepackedModel loaded;
    loaded.model.reset(llama_model_load_from_file(path.c_str(), model_load_params(true)));
    llama_log_set(previous, previous_data);
    std::lock_guard lock(mutex);
    loaded.repacked = logged.find("CPU_REPACK model buffer size") != std::string::npos;
    return loaded;
}

// A model file, and whether the backend repacks its matrices only with AVX-512.
struct ModelFile {
    const char* name;
    bool needs_avx512;
};

class RepackedExactness : public ::testing::TestWithParam<ModelFile> {
  protected:
    void SetUp() override {
#if !defined(__x86_64__)
        GTEST_SKIP() << "the one-row kernels are made exact on x86 only";
#endif
        if (!ggml_cpu_has_avx2()) GTEST_SKIP() << "no AVX2: nothing is repacked";
        if (GetParam().needs_avx512 && !ggml_cpu_has_avx512())
            GTEST_SKIP() << "no AVX-512: " << GetParam().name << " is not repacked";
        backend_ = testing::shared_test_backend();
        loaded_ = load_repacked(GetParam().name);
        ASSERT_TRUE(loaded_.model) << "cannot load " << GetParam().name;
        // Without repacked matrices these tests would compare nothing of interest.
        ASSERT_TRUE(loaded_.repacked) << GetParam().name << " has no repacked matrix";
    }

    llama_model* model() const {
        return loaded_.model.get();
    }

    std::shared_ptr<LlamaBackend> backend_;
    RepackedModel loaded_;
};

// Steps of w sequences in one decode, for every w up to 8 (each remainder of
// the groups of four, before and after a group), 12 and 16 (a group of
// sixteen on AVX-512), and with another thread count.
TEST_P(RepackedExactness, BatchedStepsAreTheLoneSteps) {
    Context reference(model(), kReferenceThreads);
    Context other(model(), kOtherThreads);
    ASSERT_TRUE(reference.made() && other.made());
    std::vector<Conversation> conversations;
    std::vector<std::vector<Row>> expected;
    for (std::size_t k = 0; k < kSlots; ++k) {
        conversations.push_back(conversation(k, 20 + 13 * k));
        expected.push_back(alone(reference, k, conversations[k]));
    }
    struct Case {
        std::size_t width;
        int threads;
    };
    const Case cases[] = {{1, 2}, {2, 2},  {3, 2},  {4, 2}, {5, 2}, {6, 2}, {7, 2},
                          {8, 2}, {12, 2}, {16, 2}, {1, 5}, {3, 5}, {5, 5}, {16, 5}};
    for (const Case& each : cases) {
        SCOPED_TRACE(std::to_string(each.width) + " at once, " + std::to_string(each.threads) +
                     " threads");
        Context& context = each.threads == kReferenceThreads ? reference : other;
        context.clear();
        std::vector<std::vector<Row>> rows(each.width);
        std::vector<std::pair<std::size_t, const Conversation*>> stepping;
        for (std::size_t k = 0; k < each.width; ++k) {
            rows[k].push_back(context.history(k, conversations[k].history));
            stepping.push_back({k, &conversations[k]});
        }
        for (std::size_t i = 0; i < kSteps; ++i) {
            std::vector<Row> step = context.step(stepping, i);
            for (std::size_t k = 0; k < each.width; ++k) rows[k].push_back(std::move(step[k]));
        }
        std::vector<Row> seen;
        std::vector<Row> wanted;
        for (std::size_t k = 0; k < each.width; ++k) {
            seen.insert(seen.end(), rows[k].begin(), rows[k].end());
            wanted.insert(wanted.end(), expected[k].begin(), expected[k].end());
        }
        EXPECT_TRUE(same_rows(seen, wanted));
    }
}

// A turn that continues from a kept prefix of whole calls, whether the
// slot held an earlier turn of the same conversation or of another one that
// shares the prefix (a newcomer taking a kept slot), against the same
// history decoded fresh: its last history row and its steps.
TEST_P(RepackedExactness, KeptPrefixesAreTheFreshDecode) {
    Context reference(model(), kReferenceThreads);
    Context other(model(), kOtherThreads);
    ASSERT_TRUE(reference.made() && other.made());
    const Conversation next = conversation(3, 1301);
    const std::vector<Row> fresh = alone(reference, 5, next);
    // Earlier turns: the first 1100 tokens of the history, then 3 steps of
    // its own; or the first 1030 tokens, then 200 other tokens.
    Conversation same{TokenHistory(next.history.begin(), next.history.begin() + 1100),
                      tokens_from(90000, kSteps)};
    Conversation another{TokenHistory(next.history.begin(), next.history.begin() + 1030),
                         tokens_from(95000, kSteps)};
    const TokenHistory tail = tokens_from(100000, 200);
    another.history.insert(another.history.end(), tail.begin(), tail.end());
    struct Case {
        const char* name;
        const Conversation* earlier;
        Context* context;
    };
    const Case cases[] = {{"the same conversation, 2 threads", &same, &reference},
                          {"the same conversation, 5 threads", &same, &other},
                          {"another conversation, 2 threads", &another, &reference},
                          {"another conversation, 5 threads", &another, &other}};
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        Context& context = *each.context;
        context.clear();
        context.history(5, each.earlier->history);
        for (std::size_t i = 0; i < kSteps; ++i) context.step({{5, each.earlier}}, i);
        TokenHistory prefilled = each.earlier->history;
        prefilled.insert(prefilled.end(), each.earlier->steps.begin(), each.earlier->steps.end());
        const std::size_t kept = reusable_prefix(prefilled, next.history, kHistoryCall);
        ASSERT_EQ(kept, 2 * kHistoryCall);
        ASSERT_NO_FATAL_FAILURE(context.remove(5, kept));
        std::vector<Row> rows{context.history(5, next.history, kept)};
        for (std::size_t i = 0; i < kSteps; ++i) rows.push_back(context.step({{5, &next}}, i)[0]);
        EXPECT_TRUE(same_rows(rows, fresh));
    }
}

// A call of n tokens of one sequence gives each token the row it gets when
// the tokens are stepped one by one: n below the 64 rows at which flash
// attention tiles the queries, every remainder of the groups of four.
TEST_P(RepackedExactness, ACallOfNTokensIsTheTokensSteppedOneByOne) {
    Context context(model(), kReferenceThreads);
    ASSERT_TRUE(context.made());
    const Conversation start = conversation(0, 30);
    const TokenHistory more = tokens_from(70000, 63);
    context.clear();
    context.history(0, start.history);
    std::vector<Row> stepped;
    for (std::size_t i = 0; i < more.size(); ++i) {
        std::vector<Context::Piece> pieces{{0, &more, i, i + 1, true, start.history.size() + i}};
        stepped.push_back(context.decode(pieces)[0]);
    }
    for (std::size_t n : {2, 3, 4, 5, 6, 7, 9, 13, 17, 31, 63}) {
        SCOPED_TRACE(std::to_string(n) + " tokens in one call");
        ASSERT_NO_FATAL_FAILURE(context.remove(0, start.history.size()));
        // One piece per token, so that the call asks for every token's row.
        std::vector<Context::Piece> each;
        for (std::size_t i = 0; i < n; ++i)
            each.push_back({0, &more, i, i + 1, true, start.history.size() + i});
        const std::vector<Row> rows = context.decode(each);
        ASSERT_EQ(rows.size(), n);
        EXPECT_TRUE(same_rows(rows, std::vector<Row>(stepped.begin(), stepped.begin() + n)));
    }
}

INSTANTIATE_TEST_SUITE_P(Models, RepackedExactness,
                         ::testing::Values(ModelFile{scripted_model::kRandomQ4KMFileName, false},
                                           ModelFile{scripted_model::kRandomQ4_0FileName, false},
                                           ModelFile{scripted_model::kRandomIQ4NLFileName, false},
                                           ModelFile{scripted_model::kRandomQ2KFileName, true}),
                         [](const ::testing::TestParamInfo<ModelFile>& info) {
                             const std::string name = info.param.name;
                             std::string out;
                             for (char c : name.substr(0, name.find('.')))
                                 out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return out;
                         });

}  // namespace
}  // namespace kestrovan
