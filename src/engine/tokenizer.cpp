// The tokenizer of the loaded model: a prompt into tokens, a token into its bytes.
#include "engine/tokenizer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace kestrovan {

// Tokenizes into a guessed buffer and, if that proves too small, once more into one of the exact
// size. An empty result can mean a refused prompt, a failed call or a prompt without tokens, and
// the caller cannot tell which.
std::vector<llama_token> tokenize_prompt(const llama_vocab* vocab, std::string_view prompt) {
    if (prompt.find('\0') != std::string_view::npos ||
        prompt.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return {};
    }
    const auto length = static_cast<std::int32_t>(prompt.size());
    // One slot for two bytes, and at least 8: a 100-byte prompt starts with 50 slots, a 3-byte one
    // with 8. A low guess costs only the second call.
    std::vector<llama_token> tokens(
        static_cast<std::size_t>(std::max<std::int32_t>(8, length / 2)));
    // The two flags add no special tokens such as a BOS, but parse those written in the prompt.
    std::int32_t count = llama_tokenize(vocab, prompt.data(), length, tokens.data(),
                                        static_cast<std::int32_t>(tokens.size()), false, true);
    if (count < 0) {
        // -count is the number of tokens needed.
        tokens.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(count)));
        count = llama_tokenize(vocab, prompt.data(), length, tokens.data(),
                               static_cast<std::int32_t>(tokens.size()), false, true);
    }
    tokens.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return tokens;
}

std::string token_bytes(const llama_vocab* vocab, llama_token token) {
    // Eight bytes hold most pieces; a negative length gives the size needed for the second try.
    std::string bytes(8, '\0');
    std::int32_t length = llama_token_to_piece(vocab, token, bytes.data(), 8, 0, true);
    if (length < 0) {
        bytes.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(length)));
        length = llama_token_to_piece(vocab, token, bytes.data(),
                                      static_cast<std::int32_t>(bytes.size()), 0, true);
    }
    if (length <= 0) return {};
    bytes.resize(std::min(bytes.size(), static_cast<std::size_t>(length)));
    // A NUL byte ends the token's text.
    bytes.resize(std::min(bytes.size(), bytes.find('\0')));
    return bytes;
}

}  // namespace kestrovan
