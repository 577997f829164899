// The two records exchanged with clients: StreamRequest and StreamResponse.
#pragma once

#include <optional>
#include <string>

namespace kestrovan {

// One request of a client: the prompt, tokenised exactly as sent, and the
// conversation it belongs to (absent means the shared "default" conversation;
// an empty identifier is a conversation of its own).
struct StreamRequest {
    std::string prompt;
    std::optional<std::string> session_id;

    bool operator==(const StreamRequest&) const = default;
};

// One piece of generated text (done false), the empty end-of-stream marker, or
// an error report (done true).
struct StreamResponse {
    std::string token;
    bool done = false;

    bool operator==(const StreamResponse&) const = default;
};

}  // namespace kestrovan
