// The shared context's settings keep each sequence's numbers its own: every logit row, bit for bit.
//
// The service decodes all its clients in one context (shared_context_params)
// and promises each client the answer it would get alone. These tests drive
// llama.cpp directly with those settings, on a model whose attention is
// arranged as in real ones (8 query heads over 2 KV heads, 2 layers, random
// weights, q8_0), and compare every row of logits of four conversations
// (histories of 40, 600, 1500 and 2600 tokens, then 8 steps each) with the
// same conversation decoded alone with 2 threads: decoded alone with 3, 5 and
// 7 threads, stepping in batches of up to four (with 2, 3, 5 and 7 threads),
// joining late, in slots that held long conversations, and after a kept
// prefix. Flash attention sums a query row's span in chunks of 256 cells
// that threads share and merges them in chunk order; the histories cross
// several chunk boundaries without ending on one, the longest spans more
// chunks than 7 threads take in one round, and 3, 5 and 7 threads do not
// divide the 8 heads. A kernel that cut a row's span by the thread count
// (as stock ggml does for a lone row of 512 cells or more), or by the span
// the batch gives the call, would differ here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <llama-cpp.h>

#include "engine/context_settings.h"
#include "engine/history_layout.h"
#include "engine/llama_handles.h"
#include "support/test_engine.h"
#include "test_model/scripted_model.h"

namespace kestrovan {
namespace {

using Row = std::vector<float>;

constexpr std::size_t kSlots = 4;
constexpr int kReferenceThreads = 2;
// Thread counts that share the 8 heads and the chunks of a span unevenly.
constexpr int kOtherThreads[] = {3, 5, 7};
constexpr std::size_t kSteps = 8;

// A conversation: its history, decoded in calls as the service decodes one,
// then tokens decoded one step at a time after it. The tokens are fixed, not
// sampled, so that a difference in one row does not change what the
// following rows decode.
struct Conversation {
    TokenHistory history;
    TokenHistory steps;
};

// Distinct tokens from `first` on.
TokenHistory tokens_from(llama_token first, std::size_t count) {
    TokenHistory tokens(count);
    for (std::size_t i = 0; i < count; ++i) tokens[i] = first + static_cast<llama_token>(i);
    return tokens;
}

Conversation conversation(llama_token first, std::size_t history) {
    return Conversation{tokens_from(first, history),
                        tokens_from(first + static_cast<llama_token>(history), kSteps)};
}

// A context with the service's settings, and what it decodes.
class SharedContext {
  public:
    SharedContext(llama_model* model, int threads)
        : context_(llama_init_from_model(model, shared_context_params(kSlots, threads))),
          vocabulary_(static_cast<std::size_t>(llama_vocab_n_tokens(llama_model_get_vocab(model)))),
          batch_(kHistoryCall) {}

    bool made() const { return context_ != nullptr; }

    // Decodes history[first, end) of `slot` in one call; the last token's logits if end is the
    // history's end.
    std::optional<Row> history_call(std::size_t slot, const TokenHistory& history,
                                    std::size_t first, std::size_t end) {
        batch_.clear();
        for (std::size_t position = first; position < end; ++position) {
            batch_.add(history[position], static_cast<llama_pos>(position),
                       static_cast<llama_seq_id>(slot), position + 1 == history.size());
        }
        EXPECT_EQ(llama_decode(context_.get(), batch_.get()), 0);
        if (end != history.size()) return std::nullopt;
        return row(batch_.size() - 1);
    }

    // Decodes a whole history from `first` on, in the service's calls.
    Row history(std::size_t slot, const TokenHistory& history, std::size_t first = 0) {
        std::optional<Row> last;
        for (std::size_t size : history_call_sizes(history.size(), first)) {
            last = history_call(slot, history, first, first + size);
            first += size;
        }
        return last.value_or(Row{});
    }

    // One decode of one token for each (slot, token, position); a row of logits each.
    struct Step {
        std::size_t slot;
        llama_token token;
        llama_pos position;
    };
    std::vector<Row> step(const std::vector<Step>& steps) {
        batch_.clear();
        for (const Step& s : steps) {
            batch_.add(s.token, s.position, static_cast<llama_seq_id>(s.slot), true);
        }
        EXPECT_EQ(llama_decode(context_.get(), batch_.get()), 0);
        std::vector<Row> rows;
        for (std::int32_t i = 0; i < batch_.size(); ++i) rows.push_back(row(i));
        return rows;
    }

    // Empties every slot, as a context the service keeps between jobs.
    void clear() { llama_memory_clear(llama_get_memory(context_.get()), true); }

    // Removes the positions from `first` on of `slot`'s sequence.
    void remove(std::size_t slot, llama_pos first) {
        ASSERT_TRUE(llama_memory_seq_rm(llama_get_memory(context_.get()),
                                        static_cast<llama_seq_id>(slot), first, -1));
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

// Every row of one conversation decoded alone in `slot` of the emptied
// context: its last history token's, then its steps'.
std::vector<Row> alone(SharedContext& context, std::size_t slot, const Conversation& conversation) {
    context.clear();
    std::vector<Row> rows{context.history(slot, conversation.history)};
    llama_pos position = static_cast<llama_pos>(conversation.history.size());
    for (llama_token token : conversation.steps) {
        rows.push_back(context.step({{slot, token, position++}}).front());
    }
    return rows;
}

// One conversation in a shared context: the slot it takes, the turn it
// arrives at, and the positions of its slot kept from an earlier turn of
// the same conversation, whose history is `earlier`.
struct Part {
    std::size_t conversation;
    std::size_t slot;
    std::size_t arrives = 0;
    std::optional<TokenHistory> earlier;
};

// Every part's rows, and the most parts seen in one step.
struct Together {
    std::vector<std::vector<Row>> rows;
    std::size_t widest_step = 0;
};

// Runs the parts in one context, turn by turn as the service's scheduler
// does: each turn, one history call for every part still decoding its
// history, then one decode of a step for every part whose history is done.
Together together(SharedContext& context, const std::vector<Conversation>& conversations,
                  const std::vector<Part>& parts) {
    Together result;
    result.rows.resize(parts.size());
    std::vector<std::size_t> decoded(parts.size(), 0);  // history positions the slot holds
    std::vector<std::size_t> stepped(parts.size(), 0);
    std::vector<bool> arrived(parts.size(), false);
    for (std::size_t turn = 0;; ++turn) {
        bool pending = false;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const TokenHistory& history = conversations[parts[k].conversation].history;
            if (!arrived[k] && turn >= parts[k].arrives) {
                arrived[k] = true;
                // What the slot may keep of the earlier turn, as the service decides it.
                const std::size_t kept =
                    parts[k].earlier ? reusable_prefix(*parts[k].earlier, history, kHistoryCall)
                                     : 0;
                context.remove(parts[k].slot, static_cast<llama_pos>(kept));
                decoded[k] = kept;
            }
            if (!arrived[k] || decoded[k] == history.size()) continue;
            const std::size_t end = decoded[k] + history_call_sizes(history.size(), decoded[k])[0];
            if (std::optional<Row> last =
                    context.history_call(parts[k].slot, history, decoded[k], end)) {
                result.rows[k].push_back(std::move(*last));
            }
            decoded[k] = end;
        }
        std::vector<SharedContext::Step> steps;
        std::vector<std::size_t> stepping;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const Conversation& c = conversations[parts[k].conversation];
            pending = pending || !arrived[k] || stepped[k] < kSteps;
            if (!arrived[k] || decoded[k] < c.history.size() || stepped[k] == kSteps) continue;
            steps.push_back({parts[k].slot, c.steps[stepped[k]],
                             static_cast<llama_pos>(c.history.size() + stepped[k])});
            stepping.push_back(k);
        }
        if (!steps.empty()) {
            std::vector<Row> rows = context.step(steps);
            for (std::size_t i = 0; i < stepping.size(); ++i) {
                result.rows[stepping[i]].push_back(std::move(rows[i]));
                ++stepped[stepping[i]];
            }
            result.widest_step = std::max(result.widest_step, steps.size());
        }
        if (!pending) return result;
    }
}

// Bit for bit, row by row; on a difference, how many rows differ, and where
// the first one is and by how much.
::testing::AssertionResult same_rows(const std::vector<Row>& seen, const std::vector<Row>& expected,
                                     std::size_t history_length) {
    if (seen.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << seen.size() << " rows of logits, expected " << expected.size();
    }
    std::size_t differing = 0;
    std::ostringstream first;
    for (std::size_t row = 0; row < expected.size(); ++row) {
        if (std::memcmp(seen[row].data(), expected[row].data(),
                        expected[row].size() * sizeof(float)) == 0)
            continue;
        if (differing++ == 0) {
            float largest = 0;
            for (std::size_t i = 0; i < expected[row].size(); ++i)
                largest = std::max(largest, std::abs(seen[row][i] - expected[row][i]));
            // Row 0 is the last history token's, at history_length - 1.
            first << "first at position " << history_length - 1 + row << ", by up to " << largest;
        }
    }
    if (differing == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << differing << " of " << expected.size() << " rows differ, " << first.str();
}

class SharedContextSettings : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        backend_ = testing::shared_test_backend();
        const std::string path =
            std::string(KESTROVAN_TEST_MODEL_DIR) + "/" + scripted_model::kAttentionFileName;
        model_.reset(llama_model_load_from_file(path.c_str(), llama_model_default_params()));
    }

    static void TearDownTestSuite() {
        model_.reset();
        backend_.reset();
    }

    void SetUp() override { ASSERT_TRUE(model_) << "cannot load the attention test model"; }

    static inline std::shared_ptr<LlamaBackend> backend_;
    static inline llama_model_ptr model_;
};

// Each conversation's rows, wherever and with whatever it runs, are those
// of the conversation decoded alone in slot 0 with 2 threads.
TEST_F(SharedContextSettings, EveryRowIsTheOneDecodedAlone) {
    SharedContext reference(model_.get(), kReferenceThreads);
    std::vector<std::unique_ptr<SharedContext>> others;
    for (int threads : kOtherThreads) {
        others.push_back(std::make_unique<SharedContext>(model_.get(), threads));
        ASSERT_TRUE(others.back()->made());
    }
    ASSERT_TRUE(reference.made());
    auto context_with = [&](int threads) -> SharedContext& {
        for (std::size_t i = 0; i < std::size(kOtherThreads); ++i) {
            if (kOtherThreads[i] == threads) return *others[i];
        }
        return reference;
    };
    const std::vector<Conversation> conversations = {
        conversation(100000, 40), conversation(101000, 600), conversation(102000, 1500),
        conversation(104000, 2600)};
    std::vector<std::vector<Row>> expected;
    for (const Conversation& c : conversations) expected.push_back(alone(reference, 0, c));

    // An earlier turn of each conversation: its history but the last 300
    // tokens, and 50 tokens the earlier turn generated.
    auto earlier = [&](std::size_t k) {
        const TokenHistory& history = conversations[k].history;
        const std::size_t cut = std::min<std::size_t>(300, history.size());
        TokenHistory tokens(history.begin(), history.end() - static_cast<std::ptrdiff_t>(cut));
        const TokenHistory generated = tokens_from(110000, 50);
        tokens.insert(tokens.end(), generated.begin(), generated.end());
        return tokens;
    };

    struct Scenario {
        const char* name;
        int threads;
        std::vector<Part> parts;
        // Slots whose conversations of 3000 tokens are decoded and removed first.
        std::vector<std::size_t> long_conversations;
        // Decode each earlier turn in its slot before the parts run.
        bool earlier_turns = false;
        std::size_t widest_step;  // at least this many parts in one step
    };
    // Conversation k in slot k, all arriving at the first turn, each with
    // its earlier turn kept in its slot or none.
    auto at_once = [&](bool with_earlier_turns) {
        std::vector<Part> parts;
        for (std::size_t k = 0; k < conversations.size(); ++k) {
            parts.push_back(
                Part{k, k, 0, with_earlier_turns ? std::optional(earlier(k)) : std::nullopt});
        }
        return parts;
    };
    const std::vector<Scenario> scenarios = {
        {"all four at once", kReferenceThreads, at_once(false), {}, false, 4},
        {"all four at once, 3 threads", 3, at_once(false), {}, false, 4},
        {"all four at once, 5 threads", 5, at_once(false), {}, false, 4},
        {"all four at once, 7 threads", 7, at_once(false), {}, false, 4},
        // The 600 and the 1500 join during the 2600's history decode, the
        // 40 while the others step.
        {"joining late",
         kReferenceThreads,
         {{3, 0, 0, {}}, {1, 1, 2, {}}, {2, 2, 4, {}}, {0, 3, 7, {}}},
         {},
         false,
         4},
        {"in slots that held long conversations",
         kReferenceThreads,
         at_once(false),
         {1, 3},
         false,
         4},
        {"after a kept prefix", kReferenceThreads, at_once(true), {}, true, 4},
    };

    // Alone in another slot, with another thread count.
    for (int threads : kOtherThreads) {
        SCOPED_TRACE("each alone, " + std::to_string(threads) + " threads");
        for (std::size_t k = 0; k < conversations.size(); ++k) {
            SCOPED_TRACE("history of " + std::to_string(conversations[k].history.size()));
            EXPECT_TRUE(same_rows(alone(context_with(threads), k, conversations[k]), expected[k],
                                  conversations[k].history.size()));
        }
    }

    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        SharedContext& context = context_with(scenario.threads);
        context.clear();
        for (std::size_t slot : scenario.long_conversations) {
            const Conversation long_one =
                conversation(120000 + 4000 * static_cast<llama_token>(slot), 3000);
            context.history(slot, long_one.history);
            for (std::size_t i = 0; i < 4; ++i) {
                context.step({{slot, long_one.steps[i], static_cast<llama_pos>(3000 + i)}});
            }
            ASSERT_NO_FATAL_FAILURE(context.remove(slot, 0));
        }
        if (scenario.earlier_turns) {
            for (const Part& part : scenario.parts) context.history(part.slot, *part.earlier);
        }
        const Together run = together(context, conversations, scenario.parts);
        EXPECT_GE(run.widest_step, scenario.widest_step);
        for (std::size_t k = 0; k < scenario.parts.size(); ++k) {
            const std::size_t c = scenario.parts[k].conversation;
            SCOPED_TRACE("history of " + std::to_string(conversations[c].history.size()));
            EXPECT_TRUE(same_rows(run.rows[k], expected[c], conversations[c].history.size()));
        }
    }
}

}  // namespace
}  // namespace kestrovan
