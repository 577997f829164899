// The configuration: which --model wins and which PORT values are taken.
#include "host/config.h"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

namespace kestrovan {
namespace {

// Each row gives a whole argument list, program name included, and the path that must come out of
// it. The option's text has to match exactly, so "--Model", "-model" and "--model=a.gguf" all
// leave the default. An empty string after "--model" still counts as a value and gives an empty
// path, not the default.
TEST(ChooseModelPath, ScansEveryPositionAndTheLastOptionWithAValueWins) {
    // Taken from the constant, so the fallback rows still hold when the default path changes.
    const std::string fallback(kDefaultModelPath);
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    } cases[] = {
        {{"kestrovan-backend"}, fallback},
        {{"kestrovan-backend", "--model", "a.gguf"}, "a.gguf"},
        {{"kestrovan-backend", "--model", "a.gguf", "--model", "b.gguf"}, "b.gguf"},
        // A trailing option without a value leaves the earlier choice alone.
        {{"kestrovan-backend", "--model", "a.gguf", "--model"}, "a.gguf"},
        {{"kestrovan-backend", "--model"}, fallback},
        // The value just taken is scanned again: "--model --model" at the end
        // makes the path the option's own text.
        {{"kestrovan-backend", "--model", "--model"}, "--model"},
        {{"kestrovan-backend", "--model", "--weird-name.gguf"}, "--weird-name.gguf"},
        {{"kestrovan-backend", "--model=a.gguf"}, fallback},
        {{"kestrovan-backend", "--Model", "a.gguf"}, fallback},
        {{"kestrovan-backend", "-model", "a.gguf"}, fallback},
        {{"kestrovan-backend", "--model", ""}, ""},
        // The program name's position counts like any other.
        {{"--model", "zero.gguf"}, "zero.gguf"},
        {{"kestrovan-backend", "extra", "--model", "a b/c.gguf", "tail"}, "a b/c.gguf"},
    };
    for (const auto& c : cases) {
        std::string joined;
        // Brackets keep the arguments apart in a failure message: an empty one shows as [], and "a
        // b/c.gguf" reads as one argument, not two.
        for (const auto& a : c.arguments) joined += "[" + a + "]";
        EXPECT_EQ(choose_model_path(c.arguments), c.expected) << joined;
    }
}

// A value that is not accepted gives 7777, the same port as an unset variable, so the caller
// cannot tell the two apart. The limit applies to the number and not to its length:
// "0000000000000000000008080" is 8080, while "65536" is one too many. Zero is accepted and
// returned as 0.
TEST(ChoosePort, AcceptsOnlyAnOptionalPlusAndDigitsUpTo65535) {
    struct Case {
        // nullopt is an unset variable and "" one that is set but empty; both lead to 7777.
        std::optional<std::string_view> value;
        std::uint16_t expected;
    } cases[] = {
        {std::nullopt, 7777},
        {"8080", 8080},
        {"+8080", 8080},
        {"08080", 8080},
        {"0000000000000000000008080", 8080},
        {"65535", 65535},
        {"0", 0},
        {"+0", 0},
        {"65536", 7777},
        {"99999999999999999999999", 7777},
        {"-1", 7777},
        {"-0", 7777},
        {"+", 7777},
        {"-", 7777},
        {"++80", 7777},
        {"", 7777},
        {" 8080", 7777},
        {"8080 ", 7777},
        {"80 80", 7777},
        {"abc", 7777},
        {"8080x", 7777},
        {"0x1F", 7777},
        {"８０８０", 7777},  // full-width digits are not ASCII digits
        {"\xff"
         "80",
         7777},  // not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_port(c.value), c.expected)
            << (c.value ? std::string(*c.value) : "<unset>");
    }
}

// The value " , " splits into two blank entries, which are skipped and not reported as bad
// origins.
TEST(ChooseOriginPolicy, UnsetOrEmptyMeansTheDefaultsOnly) {
    for (const std::optional<std::string_view> value :
         {std::optional<std::string_view>(), std::optional<std::string_view>(""),
          std::optional<std::string_view>(" , ")}) {
        const auto chosen = choose_origin_policy(value);
        ASSERT_TRUE(std::holds_alternative<OriginPolicy>(chosen));
        const OriginPolicy& policy = std::get<OriginPolicy>(chosen);
        // extra() holds only what the variable adds. It is empty here although the next check
        // finds localhost allowed, so the defaults are not listed in it.
        EXPECT_TRUE(policy.extra().empty());
        EXPECT_TRUE(policy.allows(*parse_origin("http://localhost:5173")));
        EXPECT_FALSE(policy.allows(*parse_origin("https://editor.example.com")));
    }
}

TEST(ChooseOriginPolicy, AddsTheListedOrigins) {
    const auto chosen =
        choose_origin_policy("https://editor.example.com,http://*.lan.example:8080");
    ASSERT_TRUE(std::holds_alternative<OriginPolicy>(chosen));
    const OriginPolicy& policy = std::get<OriginPolicy>(chosen);
    ASSERT_EQ(policy.extra().size(), 2u);
    EXPECT_TRUE(policy.allows(*parse_origin("https://editor.example.com")));
    EXPECT_TRUE(policy.allows(*parse_origin("http://box.lan.example:8080")));
    EXPECT_TRUE(policy.allows(*parse_origin("http://127.0.0.1:5173")));
    EXPECT_FALSE(policy.allows(*parse_origin("https://evil.example")));
}

// The message start-up writes after "Error: ": the variable, the entry, the reason.
TEST(ChooseOriginPolicy, NamesTheVariableAndTheFirstBadEntry) {
    // The first row starts with a good entry, yet the result is the message and not a policy
    // holding that entry alone: one bad entry rejects the whole value.
    struct Case {
        const char* value;
        std::string message;
    } cases[] = {
        {"https://ok.example,editor.example.com",
         "KESTROVAN_ALLOWED_ORIGINS: \"editor.example.com\" is not an origin: expected "
         "scheme://host[:port], as in https://editor.example.com"},
        {"null",
         "KESTROVAN_ALLOWED_ORIGINS: \"null\" cannot be allowed: a sandboxed frame of "
         "any web site sends it"},
        {"https://editor.example.com/",
         "KESTROVAN_ALLOWED_ORIGINS: \"https://editor.example.com/\" is not an origin: an "
         "origin has no path, query or fragment, as in https://editor.example.com"},
        {"https://*",
         "KESTROVAN_ALLOWED_ORIGINS: \"https://*\" is not an origin: a wildcard "
         "can only stand for the first labels of a domain name, as in "
         "https://*.example.com"},
    };
    for (const auto& c : cases) {
        const auto chosen = choose_origin_policy(c.value);
        // Stops the test if a policy came back, because std::get on the wrong alternative would
        // throw.
        ASSERT_TRUE(std::holds_alternative<std::string>(chosen)) << c.value;
        EXPECT_EQ(std::get<std::string>(chosen), c.message);
    }
}

}  // namespace
}  // namespace kestrovan
