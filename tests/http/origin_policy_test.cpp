// The origin policy: parsing Origin values, the loopback and editor origins, the allow-list.
#include "http/origin_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/beast/http/field.hpp>

namespace kestrovan {
namespace {

// Covers the decision on an Origin header from its text to the verdict. parse_origin turns the
// text into a normalised scheme, host and optional port, and is_loopback_host, OriginPattern and
// OriginPolicy then judge that normalised form. parse_origin_patterns builds the user's
// allow-list, which a policy takes in addition to its defaults, and check_origin applies a policy
// to the Origin fields of a request head. The parsers for patterns return either the result or a
// message as a variant, so the tests check which one they hold before they read it. This helper
// writes an origin as text, which makes mismatches readable.
std::string describe(const std::optional<Origin>& origin) {
    if (!origin) return "<not an origin>";
    std::string out = origin->scheme + "://" + origin->host;
    // Asks whether a port is present, not whether it is nonzero, so port 0 still shows as ":0".
    if (origin->port) out += ":" + std::to_string(*origin->port);
    return out;
}

TEST(ParseOrigin, NormalisesSchemeHostTrailingDotAndDefaultPort) {
    struct Case {
        std::string text;
        // Holds nullopt where the text must be refused. Those rows show that nothing is repaired
        // or cut off: a trailing slash, a sixth port digit as in 000080 or a short form such as
        // 127.1 makes the whole value invalid.
        std::optional<Origin> origin;
    } cases[] = {
        {"http://localhost", Origin{"http", "localhost", std::nullopt}},
        {"http://localhost:5173", Origin{"http", "localhost", 5173}},
        {"HTTP://LocalHost:5173", Origin{"http", "localhost", 5173}},
        {"http://localhost.:5173", Origin{"http", "localhost", 5173}},
        {"https://Editor.Example.COM.", Origin{"https", "editor.example.com", std::nullopt}},
        {"http://example.com:80", Origin{"http", "example.com", std::nullopt}},
        {"https://example.com:443", Origin{"https", "example.com", std::nullopt}},
        {"https://example.com:80", Origin{"https", "example.com", 80}},
        {"http://example.com:0", Origin{"http", "example.com", 0}},
        {"http://example.com:65535", Origin{"http", "example.com", 65535}},
        {"http://127.0.0.1:7777", Origin{"http", "127.0.0.1", 7777}},
        {"http://127.0.0.1.", Origin{"http", "127.0.0.1", std::nullopt}},
        {"http://[::1]:5173", Origin{"http", "[0:0:0:0:0:0:0:1]", 5173}},
        {"http://[0:0:0:0:0:0:0:1]", Origin{"http", "[0:0:0:0:0:0:0:1]", std::nullopt}},
        {"http://[::FFFF:7F00:1]", Origin{"http", "[0:0:0:0:0:ffff:7f00:1]", std::nullopt}},
        {"http://[2001:DB8::a]", Origin{"http", "[2001:db8:0:0:0:0:0:a]", std::nullopt}},
        {"vscode-webview://1b2c3d4e5f6a", Origin{"vscode-webview", "1b2c3d4e5f6a", std::nullopt}},
        {"app://obsidian.md", Origin{"app", "obsidian.md", std::nullopt}},
        {"a+b.c-d://under_score-host", Origin{"a+b.c-d", "under_score-host", std::nullopt}},
        // A numeric label is fine anywhere but last.
        {"http://1.example", Origin{"http", "1.example", std::nullopt}},

        // Not one origin.
        {"null", std::nullopt},
        {"", std::nullopt},
        {"localhost", std::nullopt},
        {"localhost:5173", std::nullopt},
        {"//localhost", std::nullopt},
        {"://localhost", std::nullopt},
        {"1http://localhost", std::nullopt},
        {"ht tp://localhost", std::nullopt},
        {"http://", std::nullopt},
        {"http://:5173", std::nullopt},
        {"http://.", std::nullopt},
        {"http://localhost..", std::nullopt},
        {"http://.localhost", std::nullopt},
        {"http://a..b", std::nullopt},
        {"http://localhost/", std::nullopt},
        {"http://localhost:5173/", std::nullopt},
        {"http://localhost/path", std::nullopt},
        {"http://localhost?x", std::nullopt},
        {"http://localhost#x", std::nullopt},
        {"http://user@localhost", std::nullopt},
        {"http://localhost:", std::nullopt},
        {"http://localhost:+80", std::nullopt},
        {"http://localhost:65536", std::nullopt},
        {"http://localhost:000080", std::nullopt},
        {"http://localhost:5173:1", std::nullopt},
        {"http://localhost http://evil.example", std::nullopt},
        {"http://localhost, http://evil.example", std::nullopt},
        {"http://caf\xC3\xA9.example", std::nullopt},
        {"http://xn--caf-dma.example", Origin{"http", "xn--caf-dma.example", std::nullopt}},
        {"http://%6cocalhost", std::nullopt},
        {"http://local\\host", std::nullopt},
        // Numeric hosts only in the canonical dotted-quad form.
        {"http://127.1", std::nullopt},
        {"http://127.0.0.01", std::nullopt},
        {"http://0177.0.0.1", std::nullopt},
        {"http://0x7f.0.0.1", std::nullopt},
        {"http://2130706433", std::nullopt},
        {"http://127.0.0.256", std::nullopt},
        {"http://127.0.0.1.1", std::nullopt},
        {"http://127.0.0.1..", std::nullopt},
        // IPv6 only in brackets, without a zone, with a port after the bracket.
        {"http://::1", std::nullopt},
        {"http://[::1", std::nullopt},
        {"http://[::1]x", std::nullopt},
        {"http://[::1]:", std::nullopt},
        {"http://[::1%25lo]", std::nullopt},
        {"http://[::1%lo]", std::nullopt},
        {"http://[]", std::nullopt},
        {"http://[127.0.0.1]", std::nullopt},
        {"http://[::1].evil.example", std::nullopt},
    };
    for (const auto& c : cases) {
        // Both sides go through describe, so a refused text compares as "<not an origin>" and a
        // failure prints two readable origins.
        EXPECT_EQ(describe(parse_origin(c.text)), describe(c.origin)) << c.text;
    }
}

TEST(IsLoopbackHost, DecidesOnTheNumericValue) {
    struct Case {
        const char* host;
        bool loopback;
    } cases[] = {
        {"localhost", true},
        {"127.0.0.1", true},
        {"127.0.0.0", true},
        {"127.1.2.3", true},
        {"127.255.255.255", true},
        {"[0:0:0:0:0:0:0:1]", true},
        {"[0:0:0:0:0:ffff:7f00:1]", true},
        {"[0:0:0:0:0:ffff:7fff:ffff]", true},
        {"126.255.255.255", false},
        {"128.0.0.1", false},
        {"0.0.0.0", false},
        {"10.0.0.1", false},
        {"1.127.0.0", false},
        {"127.0.0.1.evil.example", false},
        {"localhost.evil.example", false},
        {"evil.localhost", false},
        {"evillocalhost", false},
        {"localhostx", false},
        {"[0:0:0:0:0:0:0:0]", false},
        {"[0:0:0:0:0:0:0:2]", false},
        {"[1:0:0:0:0:0:0:1]", false},
        {"[0:0:0:0:0:ffff:8000:1]", false},
        {"[0:0:0:0:0:0:7f00:1]", false},  // the deprecated IPv4-compatible form
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

// The default policy against every form of origin a client may send.
TEST(OriginPolicy, AllowsLoopbackAndEditorOriginsByDefaultOnly) {
    // Built without patterns, so only the built-in rules decide.
    const OriginPolicy policy;
    // A loopback host is not enough by itself: ws, ftp and file are refused with localhost, while
    // http and https pass on any port. Editor schemes have to match as a whole, so
    // vscode-webview-evil is refused although it begins like an allowed one.
    struct Case {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"http://localhost", true},
        {"http://localhost:5173", true},
        {"https://localhost:8443", true},
        {"http://LOCALHOST:3000", true},
        {"http://localhost.:5173", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:7777", true},
        {"https://127.0.0.1", true},
        {"http://127.1.2.3:8080", true},
        {"http://127.255.255.255:1", true},
        {"http://127.0.0.1.", true},
        {"http://[::1]", true},
        {"http://[::1]:5173", true},
        {"https://[::1]:8443", true},
        {"http://[0:0:0:0:0:0:0:1]:80", true},
        {"http://[::ffff:7f00:1]:5173", true},
        {"vscode-webview://1b2c3d4e5f6a7b8c9d", true},
        {"vscode-file://vscode-app", true},
        {"VSCODE-WEBVIEW://ABC", true},
        {"app://obsidian.md", true},
        {"tauri://localhost", true},

        {"https://evil.example", false},
        {"http://example.com", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://localhost.evil.example", false},
        {"http://localhost.evil.example:5173", false},
        {"http://evil.localhost", false},
        {"http://evillocalhost", false},
        {"http://128.0.0.1", false},
        {"http://126.0.0.1", false},
        {"http://10.0.0.1", false},
        {"http://192.168.1.10:5173", false},
        {"http://0.0.0.0", false},
        {"http://[::]", false},
        {"http://[::2]", false},
        {"http://[fe80::1]", false},
        {"ws://localhost", false},
        {"ftp://localhost", false},
        {"file://localhost", false},
        {"chrome-extension://abcdefghijklmnop", false},
        {"moz-extension://0b1c2d3e", false},
        {"vscode-webview-evil://x", false},
    };
    for (const auto& c : cases) {
        const auto origin = parse_origin(c.origin);
        // Each row has to parse, including the refused ones. Otherwise a false could come from the
        // parser and would say nothing about the policy.
        ASSERT_TRUE(origin) << c.origin;
        EXPECT_EQ(policy.allows(*origin), c.allowed) << c.origin;
    }
}

TEST(OriginPattern, ParsesExactOriginsAndLeadingWildcards) {
    struct Case {
        const char* entry;
        std::string text;  // the normalised entry
    } cases[] = {
        {"https://editor.example.com", "https://editor.example.com"},
        {"HTTPS://Editor.Example.Com.:443", "https://editor.example.com"},
        {"http://10.0.0.5:8080", "http://10.0.0.5:8080"},
        {"http://[FE80::1]:3000", "http://[fe80:0:0:0:0:0:0:1]:3000"},
        {"https://*.example.com", "https://*.example.com"},
        {"https://*.Dev.Example.com:8443", "https://*.dev.example.com:8443"},
        {"http://*.localhost:5173", "http://*.localhost:5173"},
        {"chrome-extension://abcdefghijklmnop", "chrome-extension://abcdefghijklmnop"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_origin_pattern(c.entry);
        // GoogleTest evaluates the streamed message only when the assertion fails. That matters
        // here, because std::get for the string would throw while the variant holds a pattern.
        ASSERT_TRUE(std::holds_alternative<OriginPattern>(parsed))
            << c.entry << ": " << std::get<std::string>(parsed);
        EXPECT_EQ(std::get<OriginPattern>(parsed).text(), c.text) << c.entry;
    }
}

TEST(OriginPattern, ExplainsEveryEntryThatIsNotAnOrigin) {
    const std::string form = "expected scheme://host[:port], as in https://editor.example.com";
    const std::string path = "an origin has no path, query or fragment";
    const std::string wildcard = "a wildcard can only stand for the first labels of a domain name";
    struct Case {
        const char* entry;
        // Compared as a substring, so a row can give just the part that matters. Rows that begin
        // with a quoted entry also check that the message names it.
        std::string reason;  // a part of the message
    } cases[] = {
        {"null", "\"null\" cannot be allowed: a sandboxed frame of any web site sends it"},
        {"editor.example.com", "\"editor.example.com\" is not an origin: " + form},
        {"localhost:5173", "\"localhost:5173\" is not an origin: " + form},
        {"https:/editor.example.com", "is not an origin: " + form},
        {"https://", "is not an origin: " + form},
        {"https://editor.example.com:", "is not an origin: " + form},
        {"https://editor.example.com:99999", "is not an origin: " + form},
        {"https://exa mple.com", "is not an origin: " + form},
        {"https://user@example.com", "is not an origin: " + form},
        {"https://127.0.0.01", "is not an origin: " + form},
        {"https://[::1", "is not an origin: " + form},
        {"https://editor.example.com/",
         "\"https://editor.example.com/\" is not an origin: " + path},
        {"https://editor.example.com/app", path},
        {"https://editor.example.com?x", path},
        {"https://*", wildcard},
        {"*://example.com", "is not an origin: " + form},
        {"https://*example.com", wildcard},
        {"https://a.*.example.com", wildcard},
        {"https://*.*.example.com", wildcard},
        {"https://example.*", wildcard},
        {"https://*.example.com:*", wildcard},
        // A domain name never ends in a numeric label: this host is no name.
        {"https://*.0.0.1", "is not an origin: " + form},
        {"https://*.", "a wildcard must be followed by a domain name"},
        {"https://*.:8443", "a wildcard must be followed by a domain name"},
        {"https://*.[::1]", "is not an origin: " + form},
        {"https://*..example.com", "is not an origin: " + form},
        // Control characters are quoted, so the message stays one line.
        {"https://a\nb", "\"https://a\\nb\" is not an origin"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_origin_pattern(c.entry);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.entry;
        EXPECT_NE(std::get<std::string>(parsed).find(c.reason), std::string::npos)
            << c.entry << ": " << std::get<std::string>(parsed);
    }
}

// The part after the "*" has to begin at a dot. a.example.com and a.b.example.com match,
// evilexample.com does not although it ends in the same letters, and example.com has no label for
// the wildcard to stand for. Scheme and port must agree too: an explicit 443 matches because
// parsing removes it from https, but 8443 does not.
TEST(OriginPattern, AWildcardStandsForOneOrMoreWholeLabels) {
    const auto parsed = parse_origin_pattern("https://*.example.com");
    ASSERT_TRUE(std::holds_alternative<OriginPattern>(parsed));
    // Refers into parsed, which therefore has to stay alive and unchanged while the pattern is
    // used.
    const OriginPattern& pattern = std::get<OriginPattern>(parsed);
    struct Case {
        const char* origin;
        bool matches;
    } cases[] = {
        {"https://a.example.com", true},       {"https://a.b.example.com", true},
        {"https://A.Example.Com.", true},      {"https://a.example.com:443", true},
        {"https://example.com", false},        {"https://example.com.evil", false},
        {"https://a.example.com.evil", false}, {"https://evilexample.com", false},
        {"https://a.evilexample.com", false},  {"http://a.example.com", false},
        {"https://a.example.com:8443", false},
    };
    for (const auto& c : cases) {
        const auto origin = parse_origin(c.origin);
        ASSERT_TRUE(origin) << c.origin;
        EXPECT_EQ(pattern.matches(*origin), c.matches) << c.origin;
    }

    const auto exact = std::get<OriginPattern>(parse_origin_pattern("http://10.0.0.5:8080"));
    EXPECT_TRUE(exact.matches(*parse_origin("http://10.0.0.5:8080")));
    EXPECT_FALSE(exact.matches(*parse_origin("http://10.0.0.5")));
    EXPECT_FALSE(exact.matches(*parse_origin("http://10.0.0.50:8080")));
    EXPECT_FALSE(exact.matches(*parse_origin("https://10.0.0.5:8080")));
}

TEST(OriginPatterns, SplitsOnCommasAndStopsAtTheFirstBadEntry) {
    struct Case {
        std::string list;
        std::vector<std::string> texts;  // the patterns, when the list parses
        std::string reason;              // otherwise a part of the message
    } cases[] = {
        {"", {}, ""},
        {" \t ", {}, ""},
        {",,", {}, ""},
        {"https://a.example", {"https://a.example"}, ""},
        {" https://a.example ,\thttp://*.b.example:8080\t,",
         {"https://a.example", "http://*.b.example:8080"},
         ""},
        {"https://a.example,https://a.example", {"https://a.example", "https://a.example"}, ""},
        {"https://a.example,b.example,null", {}, "\"b.example\" is not an origin"},
        {"https://a.example, null", {}, "\"null\" cannot be allowed"},
        {"https://a.example; https://b.example", {}, "is not an origin"},
        {"https://a.example https://b.example", {}, "is not an origin"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_origin_patterns(c.list);
        // An empty reason marks a list that must parse, so a row for a bad list always needs a
        // reason, or it would be checked as a good one.
        if (c.reason.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::vector<OriginPattern>>(parsed))
                << c.list << ": " << std::get<std::string>(parsed);
            std::vector<std::string> texts;
            for (const auto& p : std::get<std::vector<OriginPattern>>(parsed)) {
                texts.push_back(p.text());
            }
            // Comparing whole vectors checks the number and order of the patterns as well as their
            // texts.
            EXPECT_EQ(texts, c.texts) << c.list;
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.list;
            EXPECT_NE(std::get<std::string>(parsed).find(c.reason), std::string::npos)
                << c.list << ": " << std::get<std::string>(parsed);
        }
    }
}

TEST(OriginPolicy, AllowsTheUsersEntriesBesidesTheDefaults) {
    // The two entries differ in host and port, so the refusals below can show that each entry is
    // applied as a unit.
    auto patterns = parse_origin_patterns("https://editor.example.com, https://*.dev.example:8443");
    ASSERT_TRUE(std::holds_alternative<std::vector<OriginPattern>>(patterns));
    // Moves the list out of the variant, so patterns must not be read after this line. The
    // assertion above has made sure that it holds a list and not a message.
    const OriginPolicy policy(std::get<std::vector<OriginPattern>>(std::move(patterns)));
    EXPECT_TRUE(policy.allows(*parse_origin("https://editor.example.com")));
    EXPECT_TRUE(policy.allows(*parse_origin("https://x.dev.example:8443")));
    // A list of the user's own adds to the defaults and does not replace them.
    EXPECT_TRUE(policy.allows(*parse_origin("http://localhost:5173")));
    // This host is allowed without a port and 8443 belongs to the other entry; parts of two
    // entries never combine into a match.
    EXPECT_FALSE(policy.allows(*parse_origin("https://editor.example.com:8443")));
    EXPECT_FALSE(policy.allows(*parse_origin("https://dev.example:8443")));
    EXPECT_FALSE(policy.allows(*parse_origin("https://evil.example")));
}

// The Origin fields of a request head as the route table sees them.
TEST(CheckOrigin, TakesExactlyOneOriginField) {
    namespace http = boost::beast::http;
    // The default policy is enough, because the rows differ in the number and form of the fields
    // and not in the allow-list.
    const OriginPolicy policy;
    struct Case {
        // One element for each Origin field in the head. No field at all is absent, but a single
        // empty field is malformed. "null" is well known enough to be refused and not malformed,
        // although parse_origin does not take it either. Two fields are repeated even when both
        // hold the same allowed origin.
        std::vector<std::string> values;
        OriginVerdict verdict;
    } cases[] = {
        {{}, OriginVerdict::absent},
        {{"http://localhost:5173"}, OriginVerdict::allowed},
        {{"https://evil.example"}, OriginVerdict::refused},
        {{"null"}, OriginVerdict::refused},
        {{""}, OriginVerdict::malformed},
        {{"http://localhost:5173 https://evil.example"}, OriginVerdict::malformed},
        {{"http://localhost:5173", "http://localhost:5173"}, OriginVerdict::repeated},
        {{"http://localhost:5173", "https://evil.example"}, OriginVerdict::repeated},
    };
    for (const auto& c : cases) {
        HttpRequestHead head;
        head.method(http::verb::get);
        head.target("/api/ping");
        // insert adds another field of the same name, where set would replace the earlier one and
        // the repeated rows would test a single field.
        for (const auto& value : c.values) head.insert(http::field::origin, value);
        const OriginCheck check = check_origin(head, policy);
        EXPECT_EQ(check.verdict, c.verdict) << ::testing::PrintToString(c.values);
        // The values are handed on as received and in order whatever the verdict, so malformed and
        // repeated ones are still available to the caller.
        EXPECT_EQ(check.values, c.values);
        // Only absent and allowed let a request through; a new verdict would have to be added here
        // if it is to pass.
        EXPECT_EQ(check.passes(),
                  c.verdict == OriginVerdict::absent || c.verdict == OriginVerdict::allowed);
    }
}

}  // namespace
}  // namespace kestrovan
