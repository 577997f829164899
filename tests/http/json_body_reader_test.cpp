// The body of POST "/api/generate": content type, size limit and the decoding rejections.
#include "http/json_body_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/http_expectations.h"
#include "support/in_process_server.h"
#include "support/raw_connection.h"

namespace kestrovan {
namespace {

using testing::cross_origin_headers;
using testing::with;

// Checks the way a JSON body takes through the reader: first the content type, then the size while
// the body is read, then the decoding. The first test calls is_json_content_type directly, and the
// others post to a running server, either with post() for one complete exchange or over a raw
// connection where the timing or framing of the bytes matters. Many rows send kMissingPrompt,
// whose 422 shows that the earlier checks let the body through. The status tells the stages apart:
// 415 for the type, 413 for the size, 400 for unreadable or unparsable input and 422 for the wrong
// shape.
TEST(IsJsonContentType, AcceptsApplicationJsonAndJsonSuffixesOnly) {
    struct Case {
        const char* value;
        bool json;
    } cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"application/json;", true},
        {"Application/JSON", true},
        {"application/vnd.api+json", true},
        {"APPLICATION/VND.API+JSON; q=1", true},
        {"application/json+whatever", true},  // the subtype up to "+" is json
        {"text/json", false},
        {"application/jsonx", false},
        {"application/xjson", false},
        {"application/+json", false},  // "+" first is part of the subtype
        {"application/vnd.api+jsonx", false},
        {"text/plain", false},
        {"application", false},
        {"application/", false},
        {"/json", false},
        {"", false},
        {"application/json charset=utf-8", false},  // a blank is not a token character
        {"application/json; charset", false},       // a parameter needs its value
        {"application/json; charset=\"utf-8", false},
        {"application/json; charset=\xc3\xa9", false},  // not visible ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

class JsonBodyReaderTest : public ::testing::Test {
  protected:
    // The headers go in as they stand, so each line must bring its own "\r\n", and an empty string
    // adds none. Content-Length is always computed from the body, so tests that need chunks, a
    // missing body or a wrong length write their request by hand.
    std::optional<testing::TestResponse> post(const std::string& headers, const std::string& body) {
        return testing::exchange_once(
            server_.port(), "POST /api/generate HTTP/1.1\r\nHost: x\r\n" + headers +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body);
    }

    testing::InProcessServer server_;
};

const std::string kJson = "Content-Type: application/json\r\n";
const std::string k415Text = "Expected request with `Content-Type: application/json`";
const std::string kParsePrefix = "Failed to parse the request body as JSON: ";
// Must stay above kMissingPromptText: strings in one source file are initialised in the order of
// their definitions, and the later one is built from this one.
const std::string kDataPrefix = "Failed to deserialize the JSON body into the target type: ";
// A body that decodes as JSON but not as a request: its 422 proves the reader
// got as far as decoding, without depending on what the endpoint answers.
const std::string kMissingPrompt = R"({"Prompt":"x"})";
// The column is that of the closing brace, the 14th byte of {"Prompt":"x"}. The capital P makes it
// a different field, so `prompt` counts as missing.
const std::string kMissingPromptText = kDataPrefix + "missing field `prompt` at line 1 column 14";

// The 415 rows carry bodies that would decode or give a 422, so the answer shows that the content
// type is judged first. Columns count bytes from 1: in {"prompt":5} the number is byte 11, while
// an empty body reports column 0.
TEST_F(JsonBodyReaderTest, RejectsBodiesAsTheTableSays) {
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
        unsigned status;
        std::string text;
    } cases[] = {
        {"text/plain with valid JSON", "Content-Type: text/plain\r\n", R"({"prompt":"hi"})", 415,
         k415Text},
        {"no content type", "", R"({"prompt":"hi"})", 415, k415Text},
        {"text/json", "Content-Type: text/json\r\n", kMissingPrompt, 415, k415Text},
        {"application/jsonx", "Content-Type: application/jsonx\r\n", kMissingPrompt, 415, k415Text},
        {"only the first content type counts",
         "Content-Type: text/plain\r\nContent-Type: application/json\r\n", kMissingPrompt, 415,
         k415Text},
        {"charset parameter", "Content-Type: application/json; charset=utf-8\r\n", kMissingPrompt,
         422, kMissingPromptText},
        {"capitals", "Content-Type: Application/JSON\r\n", kMissingPrompt, 422, kMissingPromptText},
        {"+json suffix", "Content-Type: application/vnd.api+json\r\n", kMissingPrompt, 422,
         kMissingPromptText},
        {"empty body", kJson, "", 400,
         kParsePrefix + "EOF while parsing a value at line 1 column 0"},
        {"wrong type of prompt", kJson, R"({"prompt":5})", 422,
         kDataPrefix + "prompt: invalid type: integer `5`, expected a string at line 1 column 11"},
        {"missing prompt", kJson, kMissingPrompt, 422, kMissingPromptText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = post(c.headers, c.body);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), c.status);
        EXPECT_EQ(response->body(), c.text);
        // Rejections carry the cross-origin headers besides their content type, unlike the
        // protocol answers to heads that cannot be taken.
        testing::expect_headers(*response, with(cross_origin_headers(),
                                                {{"content-type", "text/plain; charset=utf-8"}}));
    }
}

// A body exactly at the limit is read and decoded; one byte more is refused,
// whether its length is announced or it comes in chunks.
TEST_F(JsonBodyReaderTest, LimitsTheBodyTo2MiB) {
    const std::string prefix = R"({"Prompt":")";
    const auto body_of_size = [&](std::size_t size) {
        // The prefix has 11 bytes and the ending 2, so a size of 2,097,152 needs 2,097,139
        // letters. A size under 13 would wrap the subtraction.
        return prefix + std::string(size - prefix.size() - 2, 'a') + "\"}";
    };
    const auto chunked = [](const std::string& body) {
        std::string out;
        constexpr std::size_t kChunk = 100'000;
        // At the limit this makes 20 chunks of 100,000 bytes and one of 97,152. No single chunk
        // comes near the limit, so the reader has to add them up to refuse the longer body.
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
            const std::string part = body.substr(at, kChunk);
            char size[32];
            // A chunk size is written in hexadecimal: 100,000 becomes 186a0.
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    // The body is a single line, so its closing brace stands at the column equal to its size.
    // Seeing that column in the answer proves that the last byte was read too.
    const std::string missing_at_end =
        kDataPrefix + "missing field `prompt` at line 1 column " + std::to_string(kMaxJsonBody);
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";

    struct Case {
        const char* name;
        // Continues the head after the content type, so each row ends the head itself before its
        // body. The announced lengths are written out as numbers and have to change together with
        // kMaxJsonBody.
        std::string request;
        unsigned status;
        std::string text;
    } cases[] = {
        {"length of 2,097,152", "Content-Length: 2097152\r\n\r\n" + body_of_size(kMaxJsonBody), 422,
         missing_at_end},
        {"length of 2,097,153", "Content-Length: 2097153\r\n\r\n" + body_of_size(kMaxJsonBody + 1),
         413, too_large},
        {"chunks of 2,097,152",
         "Transfer-Encoding: chunked\r\n\r\n" + chunked(body_of_size(kMaxJsonBody)), 422,
         missing_at_end},
        {"chunks of 2,097,153",
         "Transfer-Encoding: chunked\r\n\r\n" + chunked(body_of_size(kMaxJsonBody + 1)), 413,
         too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RawConnection connection(server_.port());
        // The server may answer before it has taken every byte, so the request
        // is sent from a thread of its own.
        std::thread sender([&] {
            connection.send("POST /api/generate HTTP/1.1\r\nHost: x\r\n" + kJson + c.request);
        });
        const auto response = connection.read_response();
        // The join has to come before the assertion below, which leaves the function when it
        // fails: destroying a thread that is still joinable ends the whole process. The sender
        // also uses connection and c by reference, so it must finish before they go out of scope.
        sender.join();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), c.status);
        EXPECT_EQ(response->body(), c.text);
        EXPECT_EQ((*response)["content-type"], "text/plain; charset=utf-8");
    }
}

// The content type is checked before any body byte is read: the answer comes
// although the announced body never does.
TEST_F(JsonBodyReaderTest, RefusesAWrongContentTypeWithoutWaitingForTheBody) {
    testing::RawConnection connection(server_.port());
    ASSERT_TRUE(
        connection.send("POST /api/generate HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                        "Content-Length: 1000\r\n\r\n"));
    const auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 415);
}

// The content type is right and the chunk size "zz" is not hexadecimal, so the failure comes from
// reading the body and not from the JSON in it.
TEST_F(JsonBodyReaderTest, AnswersABodyThatCannotBeReadWith400) {
    testing::RawConnection connection(server_.port());
    ASSERT_TRUE(connection.send("POST /api/generate HTTP/1.1\r\nHost: x\r\n" + kJson +
                                "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"));
    const auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 400);
    // Searching from position 0 only and expecting 0 means "starts with". The reason after the
    // prefix is not compared, only required to be there.
    EXPECT_EQ(response->body().rfind("Failed to buffer the request body: ", 0), 0u)
        << response->body();
    EXPECT_GT(response->body().size(), std::string("Failed to buffer the request body: ").size());
}

// Only the first record counts; what follows it is not looked at. Whatever
// the endpoint then answers, it answers as JSON, not as a rejection.
TEST_F(JsonBodyReaderTest, IgnoresWhatFollowsTheRecord) {
    // The last input uses the array form of a record and is followed by a stray bracket.
    for (const std::string body : {R"({"prompt":"hi"}{"prompt":"again"})",
                                   R"({"prompt":"hi"} trailing words)", R"(["hi",null] ])"}) {
        SCOPED_TRACE(body);
        const auto response = post(kJson, body);
        ASSERT_TRUE(response);
        // Rejections are plain text, so the content type alone tells that the record was accepted.
        // The status is left open because it depends on the endpoint.
        EXPECT_EQ((*response)["content-type"], "application/json");
    }
}

TEST_F(JsonBodyReaderTest, SendsContinueToAClientThatWaitsForIt) {
    testing::RawConnection connection(server_.port());
    const std::string body = kMissingPrompt;
    ASSERT_TRUE(connection.send(
        "POST /api/generate HTTP/1.1\r\nHost: x\r\n" + kJson +
        "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    // The body is held back until this interim answer has arrived. A server that waited for the
    // body without sending it would leave both sides waiting.
    const auto go_on = connection.read_response();
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->result_int(), 100);
    ASSERT_TRUE(connection.send(body));
    const auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 422);
}

// A rejected body that was read completely leaves the connection usable.
TEST_F(JsonBodyReaderTest, KeepsTheConnectionAfterARejectedBodyThatWasRead) {
    testing::RawConnection connection(server_.port());
    // The length of 14 must match kMissingPrompt exactly, because the next request follows
    // directly in the same write. A wrong number would move the point where the server starts to
    // read the GET.
    ASSERT_TRUE(connection.send("POST /api/generate HTTP/1.1\r\nHost: x\r\n" + kJson +
                                "Content-Length: 14\r\n\r\n" + kMissingPrompt +
                                "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto rejected = connection.read_response();
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->result_int(), 422);
    const auto next = connection.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "pong");
}

}  // namespace
}  // namespace kestrovan
