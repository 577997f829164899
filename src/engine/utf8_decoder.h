#pragma once

#include <string>
#include <string_view>

namespace kestrovan {

// Turns the bytes of generated tokens into text the way a streaming WHATWG
// UTF-8 decoder does: a byte-order mark at the very start is sniffed, an
// incomplete sequence at the end of a chunk waits for the next chunk, and
// every maximal invalid subpart becomes U+FFFD. It is never finished: bytes
// still pending when generation ends are dropped.
class Utf8PieceDecoder {
public:
    // Decodes one chunk (never the last) and returns the text it completes.
    std::string decode(std::string_view bytes);

private:
    // implementation state is the implementer's choice
};

}  // namespace kestrovan
