// Feeds arbitrary bytes to both request decoders. They must never crash, must
// answer with a record or with a failure placed inside the input, must agree
// with each other, and any valid UTF-8 text written by the encoder must read
// back unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "api/stream_messages.h"

namespace {

using kestrovan::DecodeFailure;
using kestrovan::RequestDecoding;
using kestrovan::StreamRequest;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

// The line and column must name a point of the input: the line exists and
// the column does not run past its end.
void check_position(std::string_view input, const DecodeFailure& failure) {
    std::size_t line_start = 0;
    for (std::size_t line = 1; line < failure.line; ++line) {
        const std::size_t newline = input.find('\n', line_start);
        if (newline == std::string_view::npos) fail("line outside the input", failure.describe());
        line_start = newline + 1;
    }
    const std::size_t line_end = std::min(input.find('\n', line_start), input.size());
    if (failure.column > line_end - line_start) {
        fail("column outside the input", failure.describe());
    }
    if (failure.message.empty()) fail("failure without a message", failure.describe());
}

// Written apart from the service's own UTF-8 rules, and another way (decode,
// then check the value), so that a fault in those rules cannot hide by
// agreeing with itself.
bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        std::uint32_t code_point = lead;
        if (lead >= 0x80) {
            if (lead >= 0xC2 && lead <= 0xDF) {
                length = 2, code_point = lead & 0x1F;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                length = 3, code_point = lead & 0x0F;
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                length = 4, code_point = lead & 0x07;
            } else {
                return false;
            }
            if (i + length > text.size()) return false;
            for (std::size_t k = 1; k < length; ++k) {
                const auto c = static_cast<unsigned char>(text[i + k]);
                if ((c & 0xC0) != 0x80) return false;
                code_point = (code_point << 6) | (c & 0x3F);
            }
            const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
            if (code_point < smallest[length] || code_point > 0x10FFFF ||
                (code_point >= 0xD800 && code_point <= 0xDFFF)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

void check_round_trip(std::string_view text) {
    const std::string encoded = kestrovan::encode_response({std::string(text), false});
    const std::string_view head = "{\"token\":";
    const std::string_view tail = ",\"done\":false}";
    if (encoded.compare(0, head.size(), head) != 0 ||
        encoded.compare(encoded.size() - tail.size(), tail.size(), tail) != 0) {
        fail("unexpected encoding", encoded);
    }
    const std::string token =
        encoded.substr(head.size(), encoded.size() - head.size() - tail.size());
    for (const std::string& request : {"{\"prompt\":" + token + ",\"session_id\":" + token + "}",
                                       "[" + token + "," + token + "]"}) {
        for (const RequestDecoding& decoded :
             {kestrovan::decode_request(request), kestrovan::decode_request_body(request)}) {
            const auto* record = std::get_if<StreamRequest>(&decoded);
            if (!record)
                fail("encoded text does not decode", std::get<DecodeFailure>(decoded).describe());
            if (record->prompt != text || record->session_id != text) {
                fail("encoded text decodes differently", request);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const RequestDecoding message = kestrovan::decode_request(input);
    const RequestDecoding body = kestrovan::decode_request_body(input);

    if (const auto* failure = std::get_if<DecodeFailure>(&message)) {
        check_position(input, *failure);
        if (failure->location) fail("a message failure with a location", failure->describe());
    }
    if (const auto* failure = std::get_if<DecodeFailure>(&body)) check_position(input, *failure);

    // The body reader is the message reader without the check after the
    // record: where the message decodes, the body decodes alike; where the
    // body fails, the message fails the same way.
    if (std::holds_alternative<StreamRequest>(message) && message != body) {
        fail("body and message decode differently", std::string(input));
    }
    if (const auto* failure = std::get_if<DecodeFailure>(&body)) {
        DecodeFailure without_location = *failure;
        without_location.location.reset();
        if (message != RequestDecoding(without_location)) {
            fail("message and body fail differently", failure->describe());
        }
    }
    if (std::holds_alternative<StreamRequest>(body) &&
        std::holds_alternative<DecodeFailure>(message) &&
        std::get<DecodeFailure>(message).message != "trailing characters") {
        fail("a body that decodes is a message that fails only after the record",
             std::get<DecodeFailure>(message).describe());
    }

    if (is_valid_utf8(input)) check_round_trip(input);
    return 0;
}
