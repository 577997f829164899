// The script the scripted test models follow, shared by the model generator and the tests.
#pragma once

// The scripted test model made by tools/make_test_model.
//
// It is a Qwen2 model with the real Qwen2 tokenizer whose transformer layers
// have zero weights, so the hidden state after the last layer is the
// embedding of the current token and the output matrix alone picks the next
// one. Most tokens share one embedding direction, whose output row is
// end-of-text; each token named in `kLinks` has a direction of its own that
// points to its successor. Under greedy decoding the model therefore follows
// these scripts, whatever came earlier in the context:
//
//   "hi" / " hi"      -> " Hello" "," " world" "!" end-of-text
//   "emoji"           -> the bytes F0 9F 98 80 as four byte tokens (pieces
//                        "", "", "", "😀"), then end-of-text
//   "chat"            -> " Sure" "<|im_start|>"   (the ChatML stop)
//   "bye"             -> "<|im_end|>"              (an end-of-generation token)
//   "loop" / " loop"  -> " loop" forever           (runs into the position limit)
//   "invalid"         -> " bad", then the byte FF (piece U+FFFD), then end-of-text
//   " bad"            -> the byte FF, then end-of-text: as the first generated
//                        byte FF may begin a UTF-16 byte-order mark, so the
//                        piece decoder holds it and the generation ends with
//                        no text
//   " bom"            -> the bytes EF BB BF (a UTF-8 byte-order mark, no text),
//                        then " Hello" "," " world" "!" end-of-text
//   anything else     -> end-of-text
//
// The ids below belong to the Qwen2 vocabulary (151,936 tokens); the tool
// checks every one of them against the vocabulary it copies and refuses to
// write a model when one differs.

#include <array>
#include <cstdint>
#include <string_view>

namespace kestrovan::scripted_model {

inline constexpr const char* kFileName = "scripted.gguf";
// The same script with small random weights in every layer, so that the
// logits also depend on attention over the context (seed kRandomSeed).
inline constexpr const char* kRandomFileName = "scripted-random.gguf";
// The random one with q8_0 weights, a type whose steps may share one decode.
inline constexpr const char* kRandomQ8FileName = "scripted-random-q8_0.gguf";
// The script in a model whose attention is arranged as in real ones: 128
// dimensions, 2 layers, 8 query heads over 2 KV heads, random layer weights
// (seed kRandomSeed), q8_0.
inline constexpr const char* kAttentionFileName = "scripted-attention-q8_0.gguf";
// The random model 1024 wide in a Q4_K_M mixture: the smallest found in which
// llama.cpp's CPU backend, when it repacks Q4_K matrices at load (x86 with
// AVX2, ARM with dot products), multiplies four or more rows with a kernel
// that sums otherwise than the one for a single row. Its random layers
// outweigh the script: it answers with a run of other tokens, not the
// greeting.
inline constexpr const char* kRandomQ4KMFileName = "scripted-random-q4_k_m.gguf";
// The same random model with every matrix in Q4_0, in IQ4_NL and in Q2_K:
// the other types whose matrices the CPU backend repacks on x86 (Q2_K only
// with AVX-512).
inline constexpr const char* kRandomQ4_0FileName = "scripted-random-q4_0.gguf";
inline constexpr const char* kRandomIQ4NLFileName = "scripted-random-iq4_nl.gguf";
inline constexpr const char* kRandomQ2KFileName = "scripted-random-q2_k.gguf";
inline constexpr std::uint32_t kRandomSeed = 1;

struct Token {
    std::int32_t id;
    std::string_view bytes;  // what llama_token_to_piece renders (special tokens as text)
};

inline constexpr Token kEndOfText{151643, "<|endoftext|>"};
inline constexpr Token kImStart{151644, "<|im_start|>"};
inline constexpr Token kImEnd{151645, "<|im_end|>"};

inline constexpr Token kHi{6023, "hi"};
inline constexpr Token kSpaceHi{15588, " hi"};
inline constexpr Token kHello{21927, " Hello"};
inline constexpr Token kComma{11, ","};
inline constexpr Token kWorld{1879, " world"};
inline constexpr Token kBang{0, "!"};

inline constexpr Token kEmoji{37523, "emoji"};
inline constexpr Token kByteF0{172, "\xF0"};
inline constexpr Token kByte9F{253, "\x9F"};
inline constexpr Token kByte98{246, "\x98"};
inline constexpr Token kByte80{222, "\x80"};

inline constexpr Token kChat{9686, "chat"};
inline constexpr Token kSure{22555, " Sure"};

inline constexpr Token kBye{28374, "bye"};

inline constexpr Token kLoop{10498, "loop"};
inline constexpr Token kSpaceLoop{6337, " loop"};

inline constexpr Token kInvalid{11808, "invalid"};
inline constexpr Token kSpaceBad{3873, " bad"};
inline constexpr Token kByteFF{187, "\xFF"};

inline constexpr Token kSpaceBom{18167, " bom"};
inline constexpr Token kByteEF{171, "\xEF"};
inline constexpr Token kByteBB{119, "\xBB"};
inline constexpr Token kByteBF{123, "\xBF"};

// A token with a direction of its own and the token that follows it.
struct Link {
    Token from;
    Token to;
};

inline constexpr std::array kLinks{
    Link{kHi, kHello},        Link{kSpaceHi, kHello},       Link{kHello, kComma},
    Link{kComma, kWorld},     Link{kWorld, kBang},          Link{kEmoji, kByteF0},
    Link{kByteF0, kByte9F},   Link{kByte9F, kByte98},       Link{kByte98, kByte80},
    Link{kChat, kSure},       Link{kSure, kImStart},        Link{kBye, kImEnd},
    Link{kLoop, kSpaceLoop},  Link{kSpaceLoop, kSpaceLoop}, Link{kInvalid, kSpaceBad},
    Link{kSpaceBad, kByteFF}, Link{kSpaceBom, kByteEF},     Link{kByteEF, kByteBB},
    Link{kByteBB, kByteBF},   Link{kByteBF, kHello},
};

// The greeting's generated pieces.
inline constexpr std::string_view kGreeting = " Hello, world!";

}  // namespace kestrovan::scripted_model
