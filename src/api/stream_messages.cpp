// The JSON form of the two records: requests decoded with their failure words, responses encoded.
#include "api/stream_messages.h"

#include <charconv>
#include <utility>

#include "api/json_reader.h"
#include "common/quoted_text.h"

namespace kestrovan {
namespace {

// Decodes a StreamRequest from JSON, written as an object or as a two-element array, and encodes a
// StreamResponse back. RequestReader drives the JSON reader and adds the rules of the record. Two
// kinds of failure come out of it: syntax failures stay in the JSON reader until asked for, while
// data failures are built as soon as they are found. Either one ends the read, and failure()
// returns it with line and column. Encoding is separate and shares no state with decoding.
constexpr std::string_view record_name = "struct StreamRequest";
constexpr std::string_view text_expected = "a string";

// Merges several lambdas into one callable, so std::visit picks the lambda that matches the type
// held.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string shortest_decimal(double value) {
    // The shortest form that reads back as the same double stays well under 64 characters, so the
    // result of to_chars is used unchecked. 1.50 comes out as 1.5 and 1.0 as 1.
    char digits[64];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string(digits, end);
}

std::string backquoted(std::string_view text) {
    return "`" + std::string(text) + "`";
}

// std::visit needs the same return type from each lambda, so those returning a bare literal name
// std::string explicitly.
std::string rendering_of(const json::Value& found) {
    return std::visit(
        Overloaded{
            [](json::Null) -> std::string { return "null"; },
            [](bool flag) { return "boolean " + backquoted(flag ? "true" : "false"); },
            [](std::uint64_t n) { return "integer " + backquoted(std::to_string(n)); },
            [](std::int64_t n) { return "integer " + backquoted(std::to_string(n)); },
            [](double n) { return "floating point " + backquoted(shortest_decimal(n)); },
            [](const std::string& text) { return "string " + quote_text(text); },
            [](json::ArrayStart) -> std::string { return "sequence"; },
            [](json::ObjectStart) -> std::string { return "map"; },
        },
        found);
}

std::string invalid_type(const json::Value& found, std::string_view expected) {
    return "invalid type: " + rendering_of(found) + ", expected " + std::string(expected);
}

// Reads one StreamRequest. The reader knows the JSON grammar; this knows the
// record: its members, which are required, and what each failure is called.
class RequestReader {
  public:
    // Both the reader and the positions work on a view of the input, so the text must outlive this
    // object.
    RequestReader(std::string_view input, bool with_locations)
        : input_(input), reader_(input), with_locations_(with_locations) {}

    std::optional<StreamRequest> read_record() {
        const auto found = reader_.read_value();
        if (!found) return std::nullopt;
        if (std::holds_alternative<json::ObjectStart>(*found)) {
            reader_.enter_container();
            return read_object_form();
        }
        if (std::holds_alternative<json::ArrayStart>(*found)) {
            reader_.enter_container();
            return read_array_form();
        }
        // A scalar has been read whole by now, so 42 is reported at column 2 as an integer where
        // the record was expected.
        fail_data(invalid_type(*found, record_name));
        return std::nullopt;
    }

    // Only whitespace may follow the record.
    bool read_end() {
        if (!reader_.peek()) return true;
        reader_.fail_at_next("trailing characters");
        return false;
    }

    // Call this only after a read has failed. Without a data failure it dereferences the reader's
    // failure unchecked.
    DecodeFailure failure() const {
        if (data_failure_) return *data_failure_;
        const json::Failure& syntax = *reader_.failure();
        return make_failure(DecodeFailureKind::syntax, syntax.message, syntax.end);
    }

  private:
    std::optional<StreamRequest> read_object_form() {
        std::optional<std::string> prompt;
        std::optional<std::string> session_id;
        // A null session leaves session_id empty, so the optional cannot show that the member
        // occurred. The prompt needs no flag, since null is refused there.
        bool session_id_seen = false;
        std::string key;
        for (bool first = true;; first = false) {
            const json::Step step = reader_.next_key(first, &key);
            if (step == json::Step::failed) return std::nullopt;
            if (step == json::Step::end) break;
            // A repeated member is refused as soon as its key is read.
            if ((key == "prompt" && prompt) || (key == "session_id" && session_id_seen)) {
                // This happens before the colon and with member_ unset, so no location is
                // attached. In {"prompt":"a","prompt" the failure is at column 22.
                fail_data("duplicate field " + backquoted(key));
                return std::nullopt;
            }
            if (!reader_.take_colon()) return std::nullopt;
            // Set for unknown members too, so a fault inside a skipped value also names its
            // member.
            member_ = key;
            if (key == "prompt") {
                prompt.emplace();
                if (!read_text(*prompt)) return std::nullopt;
            } else if (key == "session_id") {
                session_id_seen = true;
                if (!read_optional_text(session_id)) return std::nullopt;
            } else if (!reader_.skip_value()) {
                return std::nullopt;
            }
            // Cleared only after success. The early returns keep the name, because failure()
            // builds a syntax failure later and still needs it.
            member_.reset();
        }
        // The closing brace is already taken, so {} reports the missing field at column 2.
        if (!prompt) {
            fail_data("missing field `prompt`");
            return std::nullopt;
        }
        return StreamRequest{std::move(*prompt), std::move(session_id)};
    }

    // Element 0 is the prompt, element 1 the session; both must be there.
    std::optional<StreamRequest> read_array_form() {
        StreamRequest request;
        for (std::size_t index = 0; index < 2; ++index) {
            const json::Step step = reader_.next_element(index == 0);
            if (step == json::Step::failed) return std::nullopt;
            if (step == json::Step::end) {
                // The index equals the number of elements read: ["a"] gives invalid length 1, at
                // column 5. A session may be null but not left out.
                fail_data("invalid length " + std::to_string(index) + ", expected " +
                          std::string(record_name) + " with 2 elements");
                return std::nullopt;
            }
            member_ = "[" + std::to_string(index) + "]";
            const bool read =
                index == 0 ? read_text(request.prompt) : read_optional_text(request.session_id);
            if (!read) return std::nullopt;
            member_.reset();
        }
        const json::Step step = reader_.next_element(false);
        if (step == json::Step::failed) return std::nullopt;
        if (step == json::Step::item) {
            // A third element is a syntax failure, not a data one, and so leads to 400. In
            // ["a",null,3] it is placed on the 3, at column 11.
            reader_.fail_at_next("trailing characters");
            return std::nullopt;
        }
        return request;
    }

    bool read_text(std::string& out) {
        auto found = reader_.read_value();
        if (!found) return false;
        if (auto* text = std::get_if<std::string>(&*found)) {
            out = std::move(*text);
            return true;
        }
        // An array or object still has its bracket untaken, so {"prompt":[1]} is reported at
        // column 10, just before the bracket.
        fail_data(invalid_type(*found, text_expected));
        return false;
    }

    // null stands for an absent value.
    bool read_optional_text(std::optional<std::string>& out) {
        auto found = reader_.read_value();
        if (!found) return false;
        if (std::holds_alternative<json::Null>(*found)) {
            // Absent and null end up the same for whoever uses the request.
            out.reset();
            return true;
        }
        if (auto* text = std::get_if<std::string>(&*found)) {
            out = std::move(*text);
            return true;
        }
        fail_data(invalid_type(*found, text_expected));
        return false;
    }

    // Data failures are placed after what was read: the offending value, or the
    // closing bracket of the record.
    void fail_data(std::string message) {
        data_failure_ = make_failure(DecodeFailureKind::data, std::move(message), reader_.offset());
    }

    DecodeFailure make_failure(DecodeFailureKind kind, std::string message, std::size_t end) const {
        const json::Position position = json::position_of(input_, end);
        DecodeFailure failure{kind, std::move(message), position.line, position.column, {}};
        // The member name is copied when the failure is built, and only for readers created with
        // locations.
        if (with_locations_) failure.location = member_;
        return failure;
    }

    std::string_view input_;
    json::Reader reader_;
    bool with_locations_;
    std::optional<std::string> member_;  // the member whose value is being read
    std::optional<DecodeFailure> data_failure_;
};

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // The cast matters where char is signed: bytes from 0x80 up would be negative and
                // pass for control characters. As it is they are copied unchanged, so UTF-8 text
                // stays as it was.
                if (static_cast<unsigned char>(c) < 0x20) {
                    constexpr char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    // The two halves of the byte become the last two digits: 0x1b is written with
                    // 1 and then b.
                    out += hex[static_cast<unsigned char>(c) >> 4];
                    out += hex[static_cast<unsigned char>(c) & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

std::string DecodeFailure::describe() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

RequestDecoding decode_request(std::string_view text) {
    RequestReader reader(text, false);
    auto request = reader.read_record();
    // The end is checked only after a complete record, so the first fault found is the one
    // reported.
    if (!request || !reader.read_end()) return reader.failure();
    return std::move(*request);
}

RequestDecoding decode_request_body(std::string_view bytes) {
    // Locations are switched on here, and body_decode_rejection puts them in front of the
    // description.
    RequestReader reader(bytes, true);
    auto request = reader.read_record();
    if (!request) return reader.failure();
    return std::move(*request);
}

std::string encode_response(const StreamResponse& response) {
    std::string out;
    // The fixed parts take at most 9 + 2 + 8 + 5 + 1 = 25 bytes, so the string grows again only
    // when escapes lengthen the token.
    out.reserve(response.token.size() + 26);
    out += "{\"token\":";
    append_json_string(out, response.token);
    out += ",\"done\":";
    out += response.done ? "true" : "false";
    out += '}';
    return out;
}

}  // namespace kestrovan
