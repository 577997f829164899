// The piece decoder: split characters, invalid bytes, byte-order marks, against a reference.
#include "engine/utf8_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kestrovan {
namespace {

using namespace std::string_literals;

// Writes two lowercase digits for each byte, high half first, so the byte 0xE2 becomes "e2". An
// empty input gives an empty string, not the "." that unhex reads as empty.
std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        // Where char is signed, a byte such as 0xF0 is negative, and shifting it unconverted would
        // index outside the digit table.
        const auto b = static_cast<unsigned char>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

// Reads two digits at a time, so "e282ac" gives three bytes. An odd digit at the end is ignored,
// and a pair that does not start with a hex digit makes std::stoi throw.
std::string unhex(const std::string& text) {
    if (text == ".") return {};
    std::string out;
    // Adding to i, rather than subtracting from the unsigned size, keeps the bound right for an
    // empty text.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// One decoder takes all the chunks, so bytes held back from one can complete a character in the
// next. Each chunk yields exactly one piece, empty or not, and bytes still held after the last
// chunk show up nowhere.
std::vector<std::string> decode_all(const std::vector<std::string>& chunks) {
    Utf8PieceDecoder decoder;
    std::vector<std::string> pieces;
    for (const auto& chunk : chunks) pieces.push_back(decoder.decode(chunk));
    return pieces;
}

// These two must stay above the table: it copies them while the file's globals are initialized,
// which happens in order of definition.
const std::string R = "\xEF\xBF\xBD";     // U+FFFD
const std::string FEFF = "\xEF\xBB\xBF";  // U+FEFF as text

// pieces[i] is what decoding chunks[i] must return, so both lists have the same length. The s
// suffix keeps embedded NUL bytes, and a literal is split after an escape where the next letter
// would otherwise be read as another hex digit, as in "\xAC" followed by "b".
struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> pieces;
};

// Each row names the fault it would catch.
const Case cases[] = {
    // A character spread over tokens must come out whole, in the piece of the
    // token that completes it, and only once.
    {"emoji over four chunks",
     {"\xF0"s, "\x9F"s, "\x98"s, "\x80"s},
     {""s, ""s, ""s, "\xF0\x9F\x98\x80"s}},
    {"text around a split character",
     {"a\xE2\x82"s,
      "\xAC"s
      "b"s},
     {"a"s,
      "\xE2\x82\xAC"s
      "b"s}},
    // Pending bytes are never flushed as U+FFFD: the decoder is never finished.
    {"incomplete tail is held back", {"ok\xF0\x9F"s}, {"ok"s}},
    // Maximal subparts: one U+FFFD per invalid subpart, and the byte that
    // broke a sequence is read again.
    {"overlong lead C0", {"\xC0\x80"s}, {R + R}},
    {"E0 needs A0..BF", {"\xE0\x80\x80"s}, {R + R + R}},
    {"ED excludes surrogates", {"\xED\xA0\x80"s}, {R + R + R}},
    {"F4 caps at U+10FFFF", {"\xF4\x90\x80\x80"s}, {R + R + R + R}},
    {"F0 needs 90..BF", {"\xF0\x8F\xBF\xBF"s}, {R + R + R + R}},
    {"truncated sequence is one subpart",
     {"\xF0\x90\x80"s
      "A"s},
     {R + "A"s}},
    {"truncated across chunks", {"\xF0\x90"s, "\x80"s, "A"s}, {""s, ""s, R + "A"s}},
    {"breaking byte starts a new sequence", {"\xE2\x82\xE2\x82\xAC"s}, {R + "\xE2\x82\xAC"s}},
    {"lone continuation and F5..FF", {"\x80\xBF\xF5\xFF"s}, {R + R + R + R}},
    {"highest scalar values",
     {"\xF4\x8F\xBF\xBF\xED\x9F\xBF\xEE\x80\x80"s},
     {"\xF4\x8F\xBF\xBF\xED\x9F\xBF\xEE\x80\x80"s}},
    {"NUL and DEL pass", {"a\0b\x7F"s}, {"a\0b\x7F"s}},
    // One chunk may complete more text than its own length.
    {"one byte completes four", {"\xF0\x9F\x98"s, "\x80"s}, {""s, "\xF0\x9F\x98\x80"s}},
    {"empty chunk", {""s, "a"s, ""s}, {""s, "a"s, ""s}},
    // Byte-order mark: sniffed at the very start only.
    {"UTF-8 mark dropped", {"\xEF\xBB\xBFhi"s}, {"hi"s}},
    {"UTF-8 mark split over chunks", {"\xEF"s, "\xBB"s, "\xBF"s, "x"s}, {""s, ""s, ""s, "x"s}},
    {"empty chunks before the mark", {""s, "\xEF\xBB\xBF"s}, {""s, ""s}},
    {"second UTF-8 mark is text", {"\xEF\xBB\xBF\xEF\xBB\xBF"s}, {FEFF}},
    {"mark after text is text", {"a"s, "\xEF\xBB\xBF"s}, {"a"s, FEFF}},
    {"broken mark is invalid UTF-8", {"\xEF\xBB"s, "A"s}, {""s, R + "A"s}},
    {"lone EF then text",
     {"\xEF"s
      "A"s},
     {R + "A"s}},
    {"FE not followed by FF", {"\xFE"s, "A"s}, {""s, R + "A"s}},
    {"FF FF is not a mark", {"\xFF\xFF"s}, {R + R}},
    {"first byte decides at once", {"h"s, "i"s}, {"h"s, "i"s}},
    // UTF-16 after its mark.
    {"UTF-16LE",
     {"\xFF\xFE"s
      "A\0"s,
      "\xAC\x20"s},
     {"A"s, "\xE2\x82\xAC"s}},
    {"UTF-16BE", {"\xFE\xFF\0A"s}, {"A"s}},
    {"UTF-16LE code unit split",
     {"\xFF\xFE"s
      "A"s,
      "\0"s},
     {""s, "A"s}},
    {"UTF-16BE surrogate pair split",
     {"\xFE\xFF\xD8"s, "\x3D\xDE"s, "\x00"s},
     {""s, ""s, "\xF0\x9F\x98\x80"s}},
    {"UTF-16 lone low surrogate", {"\xFE\xFF\xDC\x00\0A"s}, {R + "A"s}},
    {"UTF-16 high surrogate then letter", {"\xFE\xFF\xD8\x3D"s, "\0A"s}, {""s, R + "A"s}},
    {"UTF-16 two high surrogates",
     {"\xFE\xFF\xD8\x3D\xD8\x3D\xDE\x00"s},
     {R + "\xF0\x9F\x98\x80"s}},
    {"UTF-16 later mark is text", {"\xFF\xFE\xFF\xFE"s}, {FEFF}},
    {"UTF-16 odd byte held",
     {"\xFF\xFE"s
      "A"s},
     {""s}},
};

// Comparing whole vectors checks where the text comes out as well as what it is: the right
// characters one chunk early or late still fail.
TEST(Utf8PieceDecoder, Cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(decode_all(c.chunks), c.pieces) << c.what;
    }
}

// Compares chunk by chunk with Node's TextDecoder in streaming mode on random
// byte streams and chunkings (see tests/support/textdecoder_reference.js).
TEST(Utf8PieceDecoder, AgreesWithTextDecoderOnRandomChunkings) {
    if (std::system("command -v node >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "node is not installed";
    const std::string script =
        std::string(KESTROVAN_SOURCE_DIR) + "/tests/support/textdecoder_reference.js";
    for (int seed : {1, 2, 3}) {
        const std::string command = "node '" + script + "' " + std::to_string(seed) + " 4000";
        // The deleter closes the pipe when an ASSERT below leaves the test early.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        ASSERT_NE(pipe, nullptr);
        Utf8PieceDecoder decoder;
        std::vector<std::string> history;
        int compared = 0;
        int mismatches = 0;
        // A line has to fit in 511 characters with its newline; fgets would hand over a longer one
        // in parts, each parsed as a line of its own.
        char line[512];
        while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            // END closes one stream. The next needs a new decoder, because held bytes and the
            // decision about a byte-order mark belong to a single stream.
            if (text == "END") {
                decoder = Utf8PieceDecoder();
                history.clear();
                continue;
            }
            // The chunk's hex stands before the first space and the expected piece's after it.
            const auto space = text.find(' ');
            ASSERT_NE(space, std::string::npos) << text;
            const std::string chunk = unhex(text.substr(0, space));
            const std::string expected = unhex(text.substr(space + 1));
            // Recorded before the comparison, so that a failure message ends with the chunk that
            // caused it.
            history.push_back(hex(chunk));
            const std::string piece = decoder.decode(chunk);
            ++compared;
            // The count goes up only when the pieces differ. The first five mismatches of a seed
            // are printed in full, later ones just counted for the check at the end.
            if (piece != expected && ++mismatches <= 5) {
                std::string chunks;
                for (const auto& h : history) chunks += (h.empty() ? "." : h) + " ";
                ADD_FAILURE() << "seed " << seed << ", chunks " << chunks << ": got " << hex(piece)
                              << ", expected " << hex(expected);
            }
        }
        // release() takes the pipe from the unique_ptr, so it is closed once, here, where the
        // script's exit status can be checked.
        EXPECT_EQ(pclose(pipe.release()), 0) << "node failed";
        // Without a minimum, a script that printed nothing and exited normally would pass with no
        // mismatches.
        EXPECT_GT(compared, 4000) << "the reference produced too little";
        EXPECT_EQ(mismatches, 0);
    }
}

}  // namespace
}  // namespace kestrovan
