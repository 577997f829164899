// The records the end-to-end tests expect from the service on the scripted test model.
#pragma once

// The records the service sends over "/api/stream" and "/api/generate", as
// the end-to-end tests expect them on the scripted test model.

#include <string>
#include <utility>
#include <vector>

#include "api/stream_messages.h"

namespace kestrovan::testing {

// One record as the service encodes it.
inline std::string record(std::string token, bool done) {
    return encode_response(StreamResponse{std::move(token), done});
}

// The last record of an answer, or the whole answer of "/api/generate".
inline std::string final_record(std::string token) {
    return record(std::move(token), true);
}

// What a WebSocket client of the greeting script receives: each piece, then the end.
inline const std::vector<std::string> kGreetingAnswer = {
    record(" Hello", false), record(",", false), record(" world", false), record("!", false),
    record("", true)};

// The text a client receives in place of an answer when the model cannot be
// had; written out here rather than taken from the service, so that a change
// to it shows.
inline std::string report(const std::string& message) {
    return "\n\n**SYSTEM ERROR**: " + message +
           "\n\nPlease ensure your GGUF model is placed in the `models/` directory.";
}

}  // namespace kestrovan::testing
