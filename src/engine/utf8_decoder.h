// Turns the bytes of generated tokens into UTF-8 text, holding back split characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrovan {

// Turns the bytes of generated tokens into text the way a streaming WHATWG
// UTF-8 decoder does: a byte-order mark at the very start is sniffed, an
// incomplete sequence at the end of a chunk waits for the next chunk, and
// every maximal invalid subpart becomes U+FFFD. It is never finished: bytes
// still pending when generation ends are dropped.
//
// A UTF-8 byte-order mark at the start is dropped; a UTF-16 one switches the
// rest of the stream to UTF-16 of that byte order. The choice is made as soon
// as the first bytes can no longer be the start of a byte-order mark, so a
// short answer is never held back waiting for a third byte.
class Utf8PieceDecoder {
  public:
    // Decodes one chunk (never the last) and returns the text it completes,
    // encoded as UTF-8.
    std::string decode(std::string_view bytes);

  private:
    enum class Encoding { sniffing, utf8, utf16le, utf16be };

    void decode_byte(std::uint8_t byte, std::string& out);
    void decode_utf8(std::uint8_t byte, std::string& out);
    void decode_utf16(std::uint8_t byte, std::string& out);

    Encoding encoding_ = Encoding::sniffing;

    // The first bytes of the stream while they may still be a byte-order mark.
    std::string sniffed_;

    // UTF-8 state: the code point so far, the continuation bytes still
    // needed, and the range the next continuation byte must fall in (narrower
    // after E0, ED, F0 and F4, which rules out overlong forms, surrogates and
    // values above U+10FFFF).
    std::uint32_t code_point_ = 0;
    int bytes_needed_ = 0;
    std::uint8_t lower_boundary_ = 0x80;
    std::uint8_t upper_boundary_ = 0xBF;

    // UTF-16 state: the first byte of a code unit, and a high surrogate
    // waiting for its low half.
    int lead_byte_ = -1;
    int lead_surrogate_ = -1;
};

}  // namespace kestrovan
