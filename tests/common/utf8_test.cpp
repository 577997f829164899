// Tests of the UTF-8 rules: where a character ends or breaks, validity, encoding, surrogates.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace kestrovan {
namespace {

using namespace std::string_literals;

TEST(Utf8Character, LengthOfWellFormedCharacters) {
    struct {
        std::string bytes;
        std::size_t length;
    } cases[] = {
        {"A"s, 1},
        {"\0"s, 1},
        {"\x7F"s, 1},
        {"\xC2\x80"s, 2},
        {"\xDF\xBF"s, 2},
        {"\xE0\xA0\x80"s, 3},  // lowest after E0
        {"\xE1\x80\x80"s, 3},
        {"\xED\x9F\xBF"s, 3},  // just below the surrogates
        {"\xEE\x80\x80"s, 3},  // just above them
        {"\xEF\xBF\xBF"s, 3},
        {"\xF0\x90\x80\x80"s, 4},  // lowest after F0
        {"\xF3\xBF\xBF\xBF"s, 4},
        {"\xF4\x8F\xBF\xBF"s, 4},  // U+10FFFF
        // Only the first character counts, whatever follows it.
        {"\xC3\xA9rest"s, 2},
        {"\xE2\x82\xAC\xFF"s, 3},
        {"a\xFF"s, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_utf8_character(c.bytes).length, c.length) << testing::PrintToString(c.bytes);
    }
}

// The break is the index of the first byte that cannot belong to the
// character; the size of the bytes when they end first.
TEST(Utf8Character, WhereIllFormedSequencesBreak) {
    struct {
        const char* what;
        std::string bytes;
        std::size_t break_at;
    } cases[] = {
        {"empty", ""s, 0},
        {"lone continuation 80", "\x80"s, 0},
        {"lone continuation BF", "\xBF\x80"s, 0},
        {"overlong lead C0", "\xC0\x80"s, 0},
        {"overlong lead C1", "\xC1\xBF"s, 0},
        {"lead F5", "\xF5\x80\x80\x80"s, 0},
        {"lead F8", "\xF8\x80\x80\x80"s, 0},
        {"lead FE", "\xFE"s, 0},
        {"lead FF", "\xFF"s, 0},
        {"overlong E0 80", "\xE0\x80\x80"s, 1},
        {"overlong E0 9F", "\xE0\x9F\xBF"s, 1},
        {"overlong F0 8F", "\xF0\x8F\xBF\xBF"s, 1},
        {"surrogate ED A0", "\xED\xA0\x80"s, 1},
        {"surrogate ED BF", "\xED\xBF\xBF"s, 1},
        {"above U+10FFFF F4 90", "\xF4\x90\x80\x80"s, 1},
        {"ASCII as second byte", "\xC3("s, 1},
        {"lead as second byte", "\xE2\xE2\x82\xAC"s, 1},
        {"ASCII as third byte", "\xE2\x82("s, 2},
        {"ASCII as fourth byte", "\xF0\x9F\x98("s, 3},
        {"C0 as fourth byte", "\xF0\x9F\x98\xC0"s, 3},
        // Truncated at each position: the break is at the end of the bytes.
        {"two bytes cut after 1", "\xC3"s, 1},
        {"three bytes cut after 1", "\xE2"s, 1},
        {"three bytes cut after 2", "\xE2\x82"s, 2},
        {"four bytes cut after 1", "\xF0"s, 1},
        {"four bytes cut after 2", "\xF0\x9F"s, 2},
        {"four bytes cut after 3", "\xF0\x9F\x98"s, 3},
        // A bad byte before the end is the break, not the end.
        {"bad byte in a short input", "\xF0("s, 1},
        {"narrow range checked before the end", "\xED\xA0"s, 1},
    };
    for (const auto& c : cases) {
        const Utf8Character character = read_utf8_character(c.bytes);
        EXPECT_EQ(character.length, 0u) << c.what;
        EXPECT_EQ(character.break_at, c.break_at) << c.what;
    }
}

TEST(IsValidUtf8, AcceptsWellFormedOnly) {
    struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain\0text"s, true},
        {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         true},
        {"\xC0\x80", false},          // overlong
        {"\xE0\x9F\xBF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xE2\x82", false},  // truncated
        {"\x80", false},
        {"ok\xFF", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(AppendUtf8, EncodesEachLengthAtItsBoundaries) {
    struct {
        std::uint32_t code_point;
        std::string bytes;
    } cases[] = {
        {0x00, "\0"s},
        {0x7F, "\x7F"s},
        {0x80, "\xC2\x80"s},
        {0x7FF, "\xDF\xBF"s},
        {0x800, "\xE0\xA0\x80"s},
        {0xD7FF, "\xED\x9F\xBF"s},
        {0xE000, "\xEE\x80\x80"s},
        {0xFFFD, "\xEF\xBF\xBD"s},
        {0xFFFF, "\xEF\xBF\xBF"s},
        {0x10000, "\xF0\x90\x80\x80"s},
        {0x1F600, "\xF0\x9F\x98\x80"s},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"s},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        append_utf8(out, c.code_point);
        EXPECT_EQ(out, "x" + c.bytes) << std::hex << c.code_point;
        // And back: what is written reads as one whole character.
        EXPECT_EQ(read_utf8_character(c.bytes).length, c.bytes.size()) << std::hex << c.code_point;
    }
}

// Every scalar value is written as one well-formed character of the length
// its range calls for, in the same order as the values (as UTF-8 keeps it).
// There are as many well-formed characters of each length as scalar values in
// its range, so this pins every value to its one encoding: a round trip
// without a decoder. A surrogate, which is no scalar value, is refused at its
// second byte.
TEST(AppendUtf8, EveryScalarValueReadsBackWhole) {
    std::string previous;
    for (std::uint32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
        std::string bytes;
        append_utf8(bytes, code_point);
        const Utf8Character character = read_utf8_character(bytes);
        if (is_high_surrogate(code_point) || is_low_surrogate(code_point)) {
            ASSERT_EQ(character.length, 0u) << std::hex << code_point;
            ASSERT_EQ(character.break_at, 1u) << std::hex << code_point;
            continue;
        }
        const std::size_t length = code_point < 0x80      ? 1
                                   : code_point < 0x800   ? 2
                                   : code_point < 0x10000 ? 3
                                                          : 4;
        ASSERT_EQ(bytes.size(), length) << std::hex << code_point;
        ASSERT_EQ(character.length, length) << std::hex << code_point;
        if (code_point > 0) ASSERT_LT(previous, bytes) << std::hex << code_point;
        previous = std::move(bytes);
    }
}

TEST(Utf8Surrogates, HighLowAndTheirPair) {
    struct {
        std::uint32_t unit;
        bool high;
        bool low;
    } units[] = {
        {0x0000, false, false}, {0xD7FF, false, false},  {0xD800, true, false},
        {0xDBFF, true, false},  {0xDC00, false, true},   {0xDFFF, false, true},
        {0xE000, false, false}, {0x1D800, false, false},
    };
    for (const auto& u : units) {
        EXPECT_EQ(is_high_surrogate(u.unit), u.high) << std::hex << u.unit;
        EXPECT_EQ(is_low_surrogate(u.unit), u.low) << std::hex << u.unit;
    }

    struct {
        std::uint32_t high;
        std::uint32_t low;
        std::uint32_t code_point;
    } pairs[] = {
        {0xD800, 0xDC00, 0x10000},
        {0xD83D, 0xDE00, 0x1F600},
        {0xDBFF, 0xDFFF, 0x10FFFF},
    };
    for (const auto& p : pairs) {
        EXPECT_EQ(combine_surrogates(p.high, p.low), p.code_point) << std::hex << p.code_point;
    }
}

}  // namespace
}  // namespace kestrovan
