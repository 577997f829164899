// The JSON form of the two records: requests decoded with their failure words, responses encoded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/stream_records.h"

namespace kestrovan {

// Data failures (the JSON is well formed but does not fit the record: missing
// field, duplicate field, invalid type, invalid length) are told apart from
// syntax failures and early ends of input, because an HTTP client gets 422 for
// the first and 400 for the second.
enum class DecodeFailureKind { syntax, data };

struct DecodeFailure {
    DecodeFailureKind kind = DecodeFailureKind::syntax;
    std::string message;     // e.g. "invalid type: integer `5`, expected a string"
    std::size_t line = 1;    // 1-based
    std::size_t column = 0;  // bytes from the start of the line
    // Only from decode_request_body: the member whose value was being read
    // ("prompt", an ignored member's key, "[0]", "[1]").
    std::optional<std::string> location;

    // The message with its position: "... at line L column C".
    std::string describe() const;

    bool operator==(const DecodeFailure&) const = default;
};

using RequestDecoding = std::variant<StreamRequest, DecodeFailure>;

// One WebSocket text message: the whole text must be the record, with only
// whitespace after it.
RequestDecoding decode_request(std::string_view text);

// An HTTP request body: decoding stops after the record's closing brace or
// bracket and ignores the rest; failures carry the member location.
RequestDecoding decode_request_body(std::string_view bytes);

// Compact JSON: {"token":...,"done":...}.
std::string encode_response(const StreamResponse& response);

}  // namespace kestrovan
