// Quotes text for log lines and error messages, escaping what would break them.
#pragma once

#include <string>
#include <string_view>

namespace kestrovan {

// The text in double quotes, with double quotes, backslashes and control
// characters escaped by a backslash, so that a path with odd characters stays
// one readable token in a log line or an error message: \" \\ \t \n \r \0,
// other control characters (C0, DEL, C1) as \u{hex}, and bytes that are not
// part of well-formed UTF-8 as \xhh, so the result is always valid UTF-8.
std::string quote_text(std::string_view text);

}  // namespace kestrovan
