// The stream messages: decoding requests with their exact failure words and encoding responses.
#include "api/stream_messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan {
namespace {

using namespace std::string_literals;

// What one entry point must produce for one input: a record, or a failure
// with its kind and its complete text ("... at line L column C").
struct Outcome {
    // Decides which half of the expectation counts: when it is set, expect_outcome compares the
    // record and never looks at `kind` or `text`; when it is empty, those two are compared
    // instead.
    std::optional<StreamRequest> request;
    DecodeFailureKind kind = DecodeFailureKind::syntax;
    std::string text;
};

// An absent session and an empty one are different results: leaving the argument out expects no
// session_id, which is also what a JSON null gives, while ok("x", "") expects one that is present
// and empty. Text with an embedded zero byte has to be passed as an `s` literal, because a plain
// literal converted to std::string stops at that byte.
Outcome ok(std::string prompt, std::optional<std::string> session_id = std::nullopt) {
    return {StreamRequest{std::move(prompt), std::move(session_id)}, {}, {}};
}
// For input that breaks the JSON grammar or ends too early. Numbers beyond the range of a double
// belong here too, though their form is right: 1000e306 is 1e309, and the largest double is about
// 1.8e308.
Outcome syntax(std::string text) {
    return {std::nullopt, DecodeFailureKind::syntax, std::move(text)};
}
// For input whose JSON is sound up to the point of failure but does not make the record: a value
// of the wrong type, a missing or repeated member, or an array with too few elements. Since such a
// failure is raised at once, `{"prompt":nulll}` is a data failure about null, and the stray letter
// after it is never reached.
Outcome data(std::string text) {
    return {std::nullopt, DecodeFailureKind::data, std::move(text)};
}

// The constructor's defaults let a row of the table have two, three or four parts. A row that
// needs a `body` but has no `location` writes `{}` in the third place, which becomes an empty
// optional and not an empty string; the two would compare as different.
struct DecodeCase {
    DecodeCase(std::string input_, Outcome message_,
               std::optional<std::string> location_ = std::nullopt,
               std::optional<Outcome> body_ = std::nullopt)
        : input(std::move(input_)),
          message(std::move(message_)),
          location(std::move(location_)),
          body(std::move(body_)) {}

    std::string input;
    // Also holds for decode_request_body unless `body` is set.
    Outcome message;                      // decode_request
    std::optional<std::string> location;  // decode_request_body's member location, if any
    // Set in the rows with something after a complete record, where decode_request fails and
    // decode_request_body succeeds.
    std::optional<Outcome> body;          // decode_request_body, where it differs
};

// Must return void, because the ASSERT macros leave the function with a plain return. They leave
// this function alone and not the test, so after a failed case the caller's loop goes on and the
// remaining rows are still checked.
void expect_outcome(const RequestDecoding& actual, const Outcome& expected,
                    const std::optional<std::string>& location) {
    if (expected.request) {
        // The text after << is evaluated when the assertion fails, so std::get<DecodeFailure> is
        // not reached while the variant holds a StreamRequest.
        ASSERT_TRUE(std::holds_alternative<StreamRequest>(actual))
            << "failed with: " << std::get<DecodeFailure>(actual).describe();
        const auto& request = std::get<StreamRequest>(actual);
        EXPECT_EQ(request.prompt, expected.request->prompt);
        EXPECT_EQ(request.session_id, expected.request->session_id);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<DecodeFailure>(actual))
        << "decoded, expected: " << expected.text;
    const auto& failure = std::get<DecodeFailure>(actual);
    // describe() gives the message together with its line and column, so a position that is off by
    // one fails the case just as a wrong word does.
    EXPECT_EQ(failure.describe(), expected.text);
    EXPECT_EQ(failure.kind, expected.kind) << expected.text;
    // Compared for both entry points. An empty expectation is a check too: a location that turns
    // up where none belongs fails the case.
    EXPECT_EQ(failure.location, location) << expected.text;
}

// Every record rule and every failure text, each shown with its exact
// position. A WebSocket message and an HTTP body decode alike, except that a
// body ignores what follows the record and names the member whose value
// failed.
TEST(StreamMessages, DecodesRecordsAndNamesEveryFailureExactly) {
    const std::string escaped_prompt =
        R"({"prompt":"q\" b\\ s\/ \b\f\n\r\t \u00e9\u20AC \ud83d\ude00"})";
    // Columns count the bytes read on the current line, and a line end sets the count back to 0.
    // In `{"prompt":5}` the opening brace is 1, the colon 10 and the digit 11. A wrong scalar is
    // read to its end first, so null in that place gives 14. A wrong array or object is refused
    // before its bracket is read, so `{"prompt":{` gives 10, the colon. Broken UTF-8 is placed at
    // the first byte that cannot be right: \xc0 itself at 12, but the byte after \xed at 13.
    const std::vector<DecodeCase> cases = {
        // Both forms of the record; session_id absent, null, empty or set.
        {R"({"prompt":"x"})", ok("x")},
        {R"({"prompt":"x","session_id":null})", ok("x")},
        {R"({"prompt":"x","session_id":""})", ok("x", "")},
        {R"({"prompt":""})", ok("")},
        {R"({"prompt":"Write a function that reverses a string","session_id":"tab-1"})",
         ok("Write a function that reverses a string", "tab-1")},
        {R"(["Write a function that reverses a string","tab-1"])",
         ok("Write a function that reverses a string", "tab-1")},
        {R"(["x","s1"])", ok("x", "s1")},
        {R"(["x",null])", ok("x")},
        {" \t\r\n{ \"prompt\" : \"x\" ,\n\"session_id\" : \"s\" } \t\r\n", ok("x", "s")},
        {" [ \"x\" , null ] ", ok("x")},
        // Unknown members are skipped whatever they hold; a discarded value is
        // only checked for its form, so its range and surrogates do not matter.
        {R"({"session_id":"a","prompt":"x","temperature":0.2,"extra":[1,{"k":null}]})",
         ok("x", "a")},
        {R"({"a":{},"b":[],"c":[[{"d":[true,false,null,-1.5e-3,"\u0000"]}]],"prompt":"x"})",
         ok("x")},
        {R"({"lone":"\udc00","huge":1e999,"wide":123456789012345678901234567890,"prompt":"x"})",
         ok("x")},
        // Keys are unescaped before they are compared, and compared exactly.
        {R"({"pr\u006fmpt":"x"})", ok("x")},
        {R"({"Prompt":"x"})", data("missing field `prompt` at line 1 column 14")},
        {R"({})", data("missing field `prompt` at line 1 column 2")},
        {R"({"session_id":"s"})", data("missing field `prompt` at line 1 column 18")},
        // Every escape, surrogate pairs included, and raw UTF-8.
        {escaped_prompt, ok("q\" b\\ s/ \b\f\n\r\t \u00e9\u20ac \U0001F600")},
        {"{\"prompt\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}", ok("\u00e9\u20ac\U0001F600")},
        {R"({"prompt":"\u0000"})", ok("\0"s)},

        // A repeated member fails as soon as its key is read, before its value.
        {R"({"prompt":"a","prompt":"b"})", data("duplicate field `prompt` at line 1 column 22")},
        {R"({"prompt":"a","prompt":5})", data("duplicate field `prompt` at line 1 column 22")},
        {R"({"session_id":null,"prompt":"x","session_id":"s"})",
         data("duplicate field `session_id` at line 1 column 44")},

        // Values of the wrong type, with the rendering of what was found.
        {R"({"prompt":5})",
         data("invalid type: integer `5`, expected a string at line 1 column 11"), "prompt"},
        {R"({"prompt":null})", data("invalid type: null, expected a string at line 1 column 14"),
         "prompt"},
        {R"({"prompt":"x","session_id":7})",
         data("invalid type: integer `7`, expected a string at line 1 column 28"), "session_id"},
        {R"({"prompt":true})",
         data("invalid type: boolean `true`, expected a string at line 1 column 14"), "prompt"},
        {R"({"prompt":false})",
         data("invalid type: boolean `false`, expected a string at line 1 column 15"), "prompt"},
        {R"({"prompt":-12})",
         data("invalid type: integer `-12`, expected a string at line 1 column 13"), "prompt"},
        {R"({"prompt":18446744073709551615})",
         data(
             "invalid type: integer `18446744073709551615`, expected a string at line 1 column 30"),
         "prompt"},
        {R"({"prompt":-9223372036854775808})",
         data(
             "invalid type: integer `-9223372036854775808`, expected a string at line 1 column 30"),
         "prompt"},
        {R"({"prompt":0.5})",
         data("invalid type: floating point `0.5`, expected a string at line 1 column 13"),
         "prompt"},
        {R"({"prompt":0.1})",
         data("invalid type: floating point `0.1`, expected a string at line 1 column 13"),
         "prompt"},
        {R"({"prompt":1E2})",
         data("invalid type: floating point `100`, expected a string at line 1 column 13"),
         "prompt"},
        {R"({"prompt":-0})",
         data("invalid type: floating point `-0`, expected a string at line 1 column 12"),
         "prompt"},
        // Too wide for 64 bits: held as a double.
        {R"({"prompt":18446744073709551616})",
         data("invalid type: floating point `18446744073709551616`, expected a string at line 1 "
              "column 30"),
         "prompt"},
        // Below the smallest double: zero, not a failure.
        {R"({"prompt":1e-400})",
         data("invalid type: floating point `0`, expected a string at line 1 column 16"), "prompt"},
        {R"({"prompt":"x","session_id":"s\"\\\n\r\t\u0000\u001b\u0080é"})",
         ok("x", "s\"\\\n\r\t\0\x1b\u0080\u00e9"s)},
        {R"({"session_id":"x","prompt":["never read",)",
         data("invalid type: sequence, expected a string at line 1 column 27"), "prompt"},
        {R"({"prompt":{"never read")",
         data("invalid type: map, expected a string at line 1 column 10"), "prompt"},
        {R"({"prompt":"x","session_id":["s"]})",
         data("invalid type: sequence, expected a string at line 1 column 27"), "session_id"},
        {R"({"prompt":"x","session_id":false})",
         data("invalid type: boolean `false`, expected a string at line 1 column 32"),
         "session_id"},
        // Something other than an object or array where the record belongs.
        {R"("hi")",
         data(R"(invalid type: string "hi", expected struct StreamRequest at line 1 column 4)")},
        {R"("a\"b\\c\nd\u0001\u007f")",
         data(
             R"(invalid type: string "a\"b\\c\nd\u{1}\u{7f}", expected struct StreamRequest at line 1 column 24)")},
        {"5", data("invalid type: integer `5`, expected struct StreamRequest at line 1 column 1")},
        {" null", data("invalid type: null, expected struct StreamRequest at line 1 column 5")},
        {"2.5", data("invalid type: floating point `2.5`, expected struct StreamRequest at line 1 "
                     "column 3")},
        {"x", syntax("expected value at line 1 column 1")},
        {"\xef\xbb\xbf{\"prompt\":\"x\"}", syntax("expected value at line 1 column 1")},
        {"}", syntax("expected value at line 1 column 1")},

        // The array form: exactly two elements.
        {R"([])",
         data(
             "invalid length 0, expected struct StreamRequest with 2 elements at line 1 column 2")},
        {R"(["x"])",
         data(
             "invalid length 1, expected struct StreamRequest with 2 elements at line 1 column 5")},
        {R"(["x",null,1])", syntax("trailing characters at line 1 column 11")},
        {R"(["x",null,])", syntax("trailing comma at line 1 column 11")},
        {R"(["x",])", syntax("trailing comma at line 1 column 6")},
        {R"(["x" "s"])", syntax("expected `,` or `]` at line 1 column 6")},
        {R"(["x",null)", syntax("EOF while parsing a list at line 1 column 9")},
        {R"([)", syntax("EOF while parsing a list at line 1 column 1")},
        {R"(["x",)", syntax("EOF while parsing a value at line 1 column 5")},
        {R"([,"x"])", syntax("expected value at line 1 column 2"), "[0]"},
        {R"([5,"s"])", data("invalid type: integer `5`, expected a string at line 1 column 2"),
         "[0]"},
        {R"(["x",5])", data("invalid type: integer `5`, expected a string at line 1 column 6"),
         "[1]"},
        {R"(["x",[]])", data("invalid type: sequence, expected a string at line 1 column 5"),
         "[1]"},
        {R"(["x","s)", syntax("EOF while parsing a string at line 1 column 7"), "[1]"},

        // Where the input ends early.
        {"", syntax("EOF while parsing a value at line 1 column 0")},
        {" \n ", syntax("EOF while parsing a value at line 2 column 1")},
        {R"({)", syntax("EOF while parsing an object at line 1 column 1")},
        {R"({"pro)", syntax("EOF while parsing a string at line 1 column 5")},
        {R"({"prompt")", syntax("EOF while parsing an object at line 1 column 9")},
        {R"({"prompt":)", syntax("EOF while parsing a value at line 1 column 10"), "prompt"},
        {R"({"prompt":"x)", syntax("EOF while parsing a string at line 1 column 12"), "prompt"},
        {R"({"prompt":"x")", syntax("EOF while parsing an object at line 1 column 13")},
        {R"({"prompt":"x",)", syntax("EOF while parsing a value at line 1 column 14")},
        {R"({"prompt":nul)", syntax("EOF while parsing a value at line 1 column 13"), "prompt"},
        {R"({"prompt":-)", syntax("EOF while parsing a value at line 1 column 11"), "prompt"},
        {R"({"prompt":"\)", syntax("EOF while parsing a string at line 1 column 12"), "prompt"},
        {R"({"prompt":"\u00)", syntax("EOF while parsing a string at line 1 column 15"), "prompt"},
        {"{\"prompt\":\"\xe2\x82", syntax("EOF while parsing a string at line 1 column 13"),
         "prompt"},

        // Broken structure between and inside members; the body names the
        // member only when the failure lies inside its value.
        {R"({"prompt" "x"})", syntax("expected `:` at line 1 column 11")},
        {R"({"prompt":"x" "s"})", syntax("expected `,` or `}` at line 1 column 15")},
        {R"({"prompt":"x",})", syntax("trailing comma at line 1 column 15")},
        {R"({prompt:"x"})", syntax("key must be a string at line 1 column 2")},
        {R"({"prompt":"x",5:1})", syntax("key must be a string at line 1 column 15")},
        {R"({"prompt":tru})", syntax("expected ident at line 1 column 14"), "prompt"},
        {R"({"prompt":nulll})", data("invalid type: null, expected a string at line 1 column 14"),
         "prompt"},
        {R"({"prompt":"x","session_id":nulll})", syntax("expected `,` or `}` at line 1 column 32")},
        {R"({"prompt":x})", syntax("expected value at line 1 column 11"), "prompt"},
        {R"({"prompt":"x","extra":[1,]})", syntax("trailing comma at line 1 column 26"), "extra"},
        {R"({"prompt":"x","extra":{"a":1,}})", syntax("trailing comma at line 1 column 30"),
         "extra"},
        {R"({"prompt":"x","extra":[1 2]})", syntax("expected `,` or `]` at line 1 column 26"),
         "extra"},
        {R"({"prompt":"x","extra":{"a":1 "b":2}})",
         syntax("expected `,` or `}` at line 1 column 30"), "extra"},
        {R"({"prompt":"x","extra":{"a" 1}})", syntax("expected `:` at line 1 column 28"), "extra"},
        {R"({"prompt":"x","extra":{1:2}})", syntax("key must be a string at line 1 column 24"),
         "extra"},
        {R"({"prompt":"x","extra":[[[)", syntax("EOF while parsing a list at line 1 column 25"),
         "extra"},
        {R"({"prompt":"x","extra":{"a":)", syntax("EOF while parsing a value at line 1 column 27"),
         "extra"},
        {R"({"prompt":"x","extra":{"a":1)",
         syntax("EOF while parsing an object at line 1 column 28"), "extra"},
        {R"({"prompt":"x","extra":trut})", syntax("expected ident at line 1 column 26"), "extra"},
        {R"({"prompt":"x","\u00e9":x})", syntax("expected value at line 1 column 24"), "\u00e9"},
        {R"({"prompt":"x","extra":"\x"})", syntax("invalid escape at line 1 column 25"), "extra"},

        // Strings: escapes, surrogates, control characters, UTF-8.
        {R"({"prompt":"a\qb"})", syntax("invalid escape at line 1 column 14"), "prompt"},
        {R"({"prompt":"\u12G4"})", syntax("invalid escape at line 1 column 16"), "prompt"},
        {R"({"prompt":"\ud800"})", syntax("unexpected end of hex escape at line 1 column 18"),
         "prompt"},
        {R"({"prompt":"\ud800\n"})", syntax("unexpected end of hex escape at line 1 column 19"),
         "prompt"},
        {R"({"prompt":"\ud800\u0041"})",
         syntax("lone leading surrogate in hex escape at line 1 column 23"), "prompt"},
        {R"({"prompt":"\udc00"})",
         syntax("lone leading surrogate in hex escape at line 1 column 17"), "prompt"},
        {R"({"pr\ud800":"x"})", syntax("unexpected end of hex escape at line 1 column 11")},
        {"{\"prompt\":\"a\tb\"}",
         syntax("control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                "column 13"),
         "prompt"},
        {"{\"prompt\":\"a\nb\"}",
         syntax("control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                "column 0"),
         "prompt"},
        {"{\"prompt\":\"a\xff"
         "b\"}",
         syntax("invalid unicode code point at line 1 column 13"), "prompt"},
        {"{\"prompt\":\"\xc3(\"}", syntax("invalid unicode code point at line 1 column 13"),
         "prompt"},
        {"{\"prompt\":\"\xc0\xaf\"}", syntax("invalid unicode code point at line 1 column 12"),
         "prompt"},
        {"{\"prompt\":\"\xed\xa0\x80\"}", syntax("invalid unicode code point at line 1 column 13"),
         "prompt"},
        {"{\"prompt\":\"\xf4\x90\x80\x80\"}",
         syntax("invalid unicode code point at line 1 column 13"), "prompt"},
        {"{\"prompt\":\"x\",\"y\":\"\xff\"}",
         syntax("invalid unicode code point at line 1 column 20"), "y"},
        {"{\"\xff\":1}", syntax("invalid unicode code point at line 1 column 3")},

        // Numbers: malformed against out of range.
        {R"({"prompt":01})", syntax("invalid number at line 1 column 12"), "prompt"},
        {R"({"prompt":-x})", syntax("invalid number at line 1 column 12"), "prompt"},
        {R"({"prompt":1.})", syntax("invalid number at line 1 column 13"), "prompt"},
        {R"({"prompt":1e})", syntax("invalid number at line 1 column 13"), "prompt"},
        {R"({"prompt":1e+})", syntax("invalid number at line 1 column 14"), "prompt"},
        {R"({"prompt":.5})", syntax("expected value at line 1 column 11"), "prompt"},
        {R"({"prompt":1e400})", syntax("number out of range at line 1 column 15"), "prompt"},
        {R"({"prompt":-1e400})", syntax("number out of range at line 1 column 16"), "prompt"},
        {R"({"prompt":1000e306})", syntax("number out of range at line 1 column 18"), "prompt"},
        {R"({"prompt":"x","n":1.5e})", syntax("invalid number at line 1 column 23"), "n"},

        // Lines and columns across line ends.
        {"{\n  \"prompt\": 5\n}",
         data("invalid type: integer `5`, expected a string at line 2 column 13"), "prompt"},
        {"{\n  \"session_id\": \"s\"\n}", data("missing field `prompt` at line 3 column 1")},

        // After the record: a message allows only whitespace, a body ignores
        // whatever follows.
        {"{\"prompt\":\"x\"}  \n", ok("x")},
        {R"({"prompt":"x"} x)", syntax("trailing characters at line 1 column 16"), {}, ok("x")},
        {R"({"prompt":"x"}{"prompt":"y"})",
         syntax("trailing characters at line 1 column 15"),
         {},
         ok("x")},
        {"{\"prompt\":\"x\"}\n\t x", syntax("trailing characters at line 2 column 3"), {}, ok("x")},
        {"[\"x\",null] ]", syntax("trailing characters at line 1 column 12"), {}, ok("x")},
        {"{\"prompt\":\"x\"}\xff", syntax("trailing characters at line 1 column 15"), {}, ok("x")},
    };
    for (const auto& c : cases) {
        // Adds the input to every failure reported within this pass of the loop; without it a
        // failure would show the line in expect_outcome but not the row it came from.
        SCOPED_TRACE("input: " + c.input);
        {
            // The extra braces end this trace before the next one begins, so a failure names just
            // the entry point that caused it.
            SCOPED_TRACE("decode_request");
            // decode_request is expected to leave the location empty on every failure, so the
            // row's own `location` is not used here.
            expect_outcome(decode_request(c.input), c.message, std::nullopt);
        }
        {
            SCOPED_TRACE("decode_request_body");
            // Takes `message` where the row sets no `body`. For `{"prompt":"x"} x` the message
            // expects trailing characters at column 16, while the body expects the record with
            // prompt "x".
            expect_outcome(decode_request_body(c.input), c.body.value_or(c.message), c.location);
        }
    }
}

// Nesting must not be able to exhaust the stack: ignored values are skipped
// without recursion however deep they go, and a body made only of brackets
// fails cleanly.
TEST(StreamMessages, DeepNestingIsSkippedOrRefusedWithoutRecursion) {
    // About two million levels. Even at 16 bytes a level, recursion would need 32 MiB of stack,
    // more than a thread usually has, so a recursive skip would crash here instead of merely
    // running slowly.
    constexpr std::size_t depth = 2 * 1024 * 1024;
    // The prompt stands after the nested value, so it can be found only if the skip ends at
    // exactly the matching bracket. Stopping early or late would give a syntax failure or a
    // missing field.
    const std::string deep =
        R"({"extra":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"prompt":"x"})";
    const auto skipped = decode_request_body(deep);
    ASSERT_TRUE(std::holds_alternative<StreamRequest>(skipped));
    EXPECT_EQ(std::get<StreamRequest>(skipped).prompt, "x");

    // Fails near the start, however long the input: column 10 is the brace that opens the ignored
    // object, and column 11 is another brace where a key has to begin.
    const std::string unclosed = R"({"extra":)" + std::string(depth, '{');
    // std::get throws if the input was decoded after all, which fails the test without a separate
    // assertion.
    const auto unclosed_failure = std::get<DecodeFailure>(decode_request_body(unclosed));
    EXPECT_EQ(unclosed_failure.describe(), "key must be a string at line 1 column 11");

    const std::string open_arrays(depth, '[');
    // The first bracket opens the array form of the record, so the second one stands where the
    // prompt string belongs. It is refused before it is read, which leaves the column at 1 and the
    // location at the first element.
    const auto in_array = std::get<DecodeFailure>(decode_request_body(open_arrays));
    EXPECT_EQ(in_array.describe(), "invalid type: sequence, expected a string at line 1 column 1");
    EXPECT_EQ(in_array.location, "[0]");

    const std::string ignored_arrays = R"({"extra":)" + open_arrays;
    // Here the arrays belong to an ignored member, so nothing is wrong with them until the input
    // runs out, and the decoder has to go through all of them. The input is one line, so the
    // column equals its length: 9 bytes for `{"extra":` plus 2097152 brackets, 2097161 in all.
    const auto ignored = std::get<DecodeFailure>(decode_request(ignored_arrays));
    EXPECT_EQ(ignored.describe(),
              "EOF while parsing a list at line 1 column " + std::to_string(ignored_arrays.size()));
}

// The JSON string of `token` inside an encoded response.
std::string encoded_token(std::string_view encoded) {
    // The result keeps its quotes, so it can be put into another JSON text as a complete value.
    // From `{"token":"a","done":false}`, 26 bytes, the 9 of the head and the 14 of the tail are
    // cut, leaving the three bytes `"a"`. It works only for a response whose `done` is false.
    const std::string_view head = R"({"token":)";
    const std::string_view tail_false = R"(,"done":false})";
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a mismatch the cut is still made and the caller goes on with whatever it yields.
    EXPECT_EQ(encoded.substr(0, head.size()), head);
    EXPECT_EQ(encoded.substr(encoded.size() - tail_false.size()), tail_false);
    return std::string(
        encoded.substr(head.size(), encoded.size() - head.size() - tail_false.size()));
}

TEST(StreamMessages, EncodesResponsesCompactlyWithTheEscapingTable) {
    const struct {
        StreamResponse response;
        std::string_view expected;
    } cases[] = {
        {{"", true}, R"({"token":"","done":true})"},
        {{"Here", false}, R"({"token":"Here","done":false})"},
        {{" function:\n", false}, R"({"token":" function:\n","done":false})"},
        {{"\n", false}, R"({"token":"\n","done":false})"},
        {{"say \"hi\" \\o/", false}, R"({"token":"say \"hi\" \\o/","done":false})"},
        // Only the two-letter escapes of JSON have a short form; every other
        // control character is \u00 with lowercase hex. "/", U+007F and
        // non-ASCII text are written as they are.
        {{"\b\t\n\f\r", false}, R"({"token":"\b\t\n\f\r","done":false})"},
        {{"\x1b[0m", false}, R"({"token":"\u001b[0m","done":false})"},
        {{"\0\x01\x0b\x1f"s, false}, R"({"token":"\u0000\u0001\u000b\u001f","done":false})"},
        {{"caf\u00e9 / \x7f \U0001F600", false},
         "{\"token\":\"caf\u00e9 / \x7f \U0001F600\",\"done\":false}"},
        {{"\n\n**SYSTEM ERROR**: Failed to load model file\n\nPlease ensure your GGUF model is "
          "placed in the `models/` directory.",
          true},
         R"({"token":"\n\n**SYSTEM ERROR**: Failed to load model file\n\nPlease ensure your GGUF model is placed in the `models/` directory.","done":true})"},
    };
    for (const auto& c : cases) {
        // Compares the whole text, so added spaces, a different member order or uppercase hex
        // digits would fail as well.
        EXPECT_EQ(encode_response(c.response), c.expected) << "token: " << c.response.token;
    }
}

// What the encoder writes, the decoder reads back: every ASCII character and a
// few multi-byte ones, as the prompt of a message.
TEST(StreamMessages, EncodedTextDecodesBackUnchanged) {
    std::string text;
    // Appending one char at a time brings in the zero byte too, which a literal without the `s`
    // suffix would lose. The loop also covers the quote, the backslash and the control characters,
    // which cannot stand in a JSON string unescaped.
    for (int c = 0; c < 0x80; ++c) text += static_cast<char>(c);
    // Characters of two, three, four and two bytes, 139 bytes in all with the ASCII part. U+0080
    // is the first code point after ASCII, so it would show an escaping or length rule that is off
    // by one at that border.
    text += "\u00e9\u20ac\U0001F600\u0080";
    // `done` has to be false here, because encoded_token expects that ending.
    const std::string token = encoded_token(encode_response({text, false}));
    // The token brings its own quotes, so none are added around it. The table above fixes the
    // exact bytes of the encoding; this step shows that the decoder takes them back to the same
    // text.
    const auto decoded = decode_request(R"({"prompt":)" + token + "}");
    // Stops the test on a failure, since std::get<StreamRequest> below would throw and hide the
    // decoder's own message.
    ASSERT_TRUE(std::holds_alternative<StreamRequest>(decoded))
        << std::get<DecodeFailure>(decoded).describe();
    EXPECT_EQ(std::get<StreamRequest>(decoded).prompt, text);
}

}  // namespace
}  // namespace kestrovan
