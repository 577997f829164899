// The tokenizer of the loaded model: a prompt into tokens, a token into its bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <llama.h>

namespace kestrovan {

// The prompt's tokens as sent, control-token markers parsed; none when the
// prompt cannot be handed to llama.cpp (a NUL byte, or a length beyond int32).
std::vector<llama_token> tokenize_prompt(const llama_vocab* vocab, std::string_view prompt);

// The bytes of one token, control tokens rendered as their text; empty when
// the library cannot render it.
std::string token_bytes(const llama_vocab* vocab, llama_token token);

}  // namespace kestrovan
