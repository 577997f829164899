// Tests of quote_text: what it escapes, and that its result is always valid UTF-8.
#include "common/quoted_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace kestrovan {
namespace {

using namespace std::string_literals;

TEST(QuoteText, EscapesQuotesBackslashesAndControls) {
    struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"models/qwen2.5-coder-7b-instruct.gguf", R"("models/qwen2.5-coder-7b-instruct.gguf")"},
        {"", R"("")"},
        // A quote or backslash left bare would end or break the token early.
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"tab\tnl\ncr\r"s, R"("tab\tnl\ncr\r")"},
        {"nul\0esc\x1b"
         "del\x7f"s,
         R"("nul\0esc\u{1b}del\u{7f}")"},
        // C1 controls are characters of two bytes.
        {"\xC2\x85\xC2\x9F\xC2\xA0"s, "\"\\u{85}\\u{9f}\xC2\xA0\""},
        // Other non-ASCII text stays as it is.
        {"/srv/caf\xC3\xA9/\xF0\x9F\x98\x80", "\"/srv/caf\xC3\xA9/\xF0\x9F\x98\x80\""},
        // A path that is not UTF-8 must still give valid UTF-8 text.
        {"a\xFF"
         "b\xC3"
         "c\xED\xA0\x80"s,
         R"("a\xffb\xc3c\xed\xa0\x80")"},
    };
    for (const auto& c : cases) {
        const std::string quoted = quote_text(c.text);
        EXPECT_EQ(quoted, c.quoted) << c.text;
        EXPECT_TRUE(is_valid_utf8(quoted)) << quoted;
    }
}

}  // namespace
}  // namespace kestrovan
