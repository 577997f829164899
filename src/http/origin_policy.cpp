// Which web origins may use the service, judged by the Origin header that browsers send.
#include "http/origin_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <boost/beast/http/field.hpp>

#include "common/quoted_text.h"

namespace kestrovan {

namespace http = boost::beast::http;

namespace {

// Plain range comparisons keep this to ASCII whatever the locale is, and a byte above 0x7f,
// negative where char is signed, simply fails them.
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char to_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), to_lower);
    return out;
}

// Empty text is refused explicitly because std::all_of is true for an empty range; parse_ipv4
// relies on this to reject an empty part, as in "1..2.3".
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool is_scheme(std::string_view text) {
    if (text.empty() || !is_alpha(text.front())) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
    });
}

// A port of one to five digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // The length bound comes before the sum, which therefore stays at or below 99999 and cannot
    // overflow. Leading zeros are accepted within the five digits: "00080" gives 80.
    if (text.empty() || text.size() > 5 || !all_digits(text)) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : text) port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// The four parts of a dotted-quad IPv4 address in the canonical form browsers
// serialise: decimal, 0 to 255, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view host) {
    std::array<std::uint8_t, 4> parts{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t dot = host.find('.');
        // The first three parts need a dot after them and the fourth must have none. "1.2.3" fails
        // at i = 2 and "1.2.3.4.5" at i = 3.
        if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
        const std::string_view part = host.substr(0, dot);
        if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0')) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (char c : part) value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
        parts[i] = static_cast<std::uint8_t>(value);
        // Moves past the part and its dot; the last part has no dot, so the rest is emptied, since
        // npos + 1 would wrap to 0.
        host.remove_prefix(dot == std::string_view::npos ? host.size() : dot + 1);
    }
    return parts;
}

// The sixteen bytes of the IPv6 address in "[...]", by inet_pton (which
// refuses zone identifiers and anything else that is not an address).
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view bracketed) {
    if (bracketed.size() < 3 || bracketed.front() != '[' || bracketed.back() != ']') {
        return std::nullopt;
    }
    // inet_pton needs a terminated string, which a view does not provide, so the text between the
    // brackets is copied.
    const std::string inner(bracketed.substr(1, bracketed.size() - 2));
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

// Writes all eight groups in lower-case hex without "::" shortening, so "[::1]" becomes
// "[0:0:0:0:0:0:0:1]". Each address thus has a single spelling, which lets hosts be compared as
// strings, and parse_ipv6 can still read it back.
std::string write_ipv6(const std::array<std::uint8_t, 16>& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < 16; i += 2) {
        char group[8];
        std::snprintf(group, sizeof group, "%x", (bytes[i] << 8) | bytes[i + 1]);
        if (i > 0) out += ':';
        out += group;
    }
    out += ']';
    return out;
}

// A host name or IPv4 address, already in lower case, without a trailing
// dot: labels of letters, digits, "-" and "_", none empty; when the last
// label is all digits, the whole host must be a canonical IPv4 address.
bool is_host_name_or_ipv4(std::string_view host) {
    if (host.empty()) return false;
    std::size_t label_start = 0;
    // Runs one step past the last character so that the end closes the final label just as a dot
    // would. In "a..b" the second dot is at 2, where the label also starts, so the host is
    // refused.
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            if (i == label_start) return false;  // empty label
            label_start = i + 1;
            continue;
        }
        const char c = host[i];
        if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_') return false;
    }
    // Without a dot, rfind gives npos and npos + 1 wraps to 0, which makes the whole host the last
    // label. "1.2.3" and "256" are therefore refused, while "1.2.3.com" passes as a name.
    const std::string_view last_label = host.substr(host.rfind('.') + 1);
    if (all_digits(last_label)) return parse_ipv4(host).has_value();
    return true;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view text) {
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    Origin origin;
    if (!is_scheme(text.substr(0, separator))) return std::nullopt;
    origin.scheme = lower(text.substr(0, separator));
    std::string_view authority = text.substr(separator + 3);

    std::string_view host_text;
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets stay in the text because parse_ipv6 expects them. The colons inside them
        // are why this form is handled apart from the branch that looks for the first colon.
        host_text = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            has_port = true;
            port_text = rest.substr(1);
        }
        const auto address = parse_ipv6(host_text);
        if (!address) return std::nullopt;
        origin.host = write_ipv6(*address);
    } else {
        const std::size_t colon = authority.find(':');
        host_text = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
        // Only one trailing dot is dropped. "a.." leaves "a.", and a lone "." is kept as it is;
        // both are then refused for an empty label.
        if (host_text.size() > 1 && host_text.back() == '.') host_text.remove_suffix(1);
        origin.host = lower(host_text);
        if (!is_host_name_or_ipv4(origin.host)) return std::nullopt;
    }

    if (has_port) {
        origin.port = parse_port(port_text);
        if (!origin.port) return std::nullopt;
        // A scheme without a known default yields nullopt here, which never equals a port that is
        // set, so its port is kept.
        if (origin.port == default_port(origin.scheme)) origin.port.reset();
    }
    return origin;
}

// Expects the host as parse_origin leaves it: lower case, no trailing dot, IPv6 in brackets.
// Addresses are parsed rather than matched by prefix, so any 127.x.x.x counts but
// "127.example.com" does not.
bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    if (auto v4 = parse_ipv4(host)) return (*v4)[0] == 127;
    if (auto v6 = parse_ipv6(host)) {
        const auto& b = *v6;
        const bool first_ten_zero =
            std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; });
        if (!first_ten_zero) return false;
        // ::1
        if (b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1) {
            return true;
        }
        // ::ffff:127.x.x.x, an IPv4-mapped loopback address
        return b[10] == 0xff && b[11] == 0xff && b[12] == 127;
    }
    return false;
}

// For http and https only the host decides, so a loopback page may use any port. For the editor
// schemes neither host nor port is looked at. The scheme comparison is exact and depends on
// parse_origin having lowered it.
bool allowed_by_default(const Origin& origin) {
    if (origin.scheme == "http" || origin.scheme == "https") return is_loopback_host(origin.host);
    return std::find(std::begin(kEditorSchemes), std::end(kEditorSchemes), origin.scheme) !=
           std::end(kEditorSchemes);
}

// Ports compare as optionals: a default port is unset on both sides, so a pattern with ":443" for
// https matches an origin without a port.
bool OriginPattern::matches(const Origin& origin) const {
    if (origin.scheme != scheme || origin.port != port) return false;
    if (!any_subdomain) return origin.host == host;
    // One or more whole labels before ".host": the origin's labels are never
    // empty, so a longer host ending in "." + host has at least one.
    return origin.host.size() > host.size() + 1 && origin.host.ends_with(host) &&
           origin.host[origin.host.size() - host.size() - 1] == '.';
}

std::string OriginPattern::text() const {
    std::string out = scheme + "://" + (any_subdomain ? "*." : "") + host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

// Returns the pattern, or the reason for refusing the entry as text that begins with the quoted
// entry. Validation and normalising are left to parse_origin, so patterns and incoming origins end
// up in the same form; the earlier checks give more precise reasons.
std::variant<OriginPattern, std::string> parse_origin_pattern(std::string_view entry) {
    const std::string quoted = quote_text(entry);
    if (entry == "null") {
        return quoted + " cannot be allowed: a sandboxed frame of any web site sends it";
    }
    const std::size_t separator = entry.find("://");
    if (separator == std::string_view::npos) {
        return quoted +
               " is not an origin: expected scheme://host[:port], as in "
               "https://editor.example.com";
    }
    std::string_view authority = entry.substr(separator + 3);
    if (authority.find_first_of("/?#") != std::string_view::npos) {
        return quoted +
               " is not an origin: an origin has no path, query or fragment, as in "
               "https://editor.example.com";
    }

    OriginPattern pattern;
    std::string candidate(entry);
    if (authority.starts_with("*.")) {
        pattern.any_subdomain = true;
        // Checked as an origin with a label in place of the wildcard.
        candidate.replace(separator + 3, 1, "x");
        authority.remove_prefix(2);
    }
    // Catches a "*" left after the leading "*." was removed, as in "a.*.com", "*.*.com" or a bare
    // "*".
    if (authority.find('*') != std::string_view::npos) {
        return quoted +
               " is not an origin: a wildcard can only stand for the first labels of a "
               "domain name, as in https://*.example.com";
    }
    const std::optional<Origin> origin = parse_origin(candidate);
    if (!origin) {
        return quoted +
               " is not an origin: expected scheme://host[:port], as in "
               "https://editor.example.com";
    }
    pattern.scheme = origin->scheme;
    pattern.port = origin->port;
    pattern.host = origin->host;
    if (pattern.any_subdomain) {
        if (!pattern.host.starts_with("x.")) {  // nothing but a trailing dot after "*."
            return quoted +
                   " is not an origin: a wildcard must be followed by a domain name, "
                   "as in https://*.example.com";
        }
        pattern.host.erase(0, 2);
    }
    return pattern;
}

// Empty entries are skipped, so an empty list or stray commas are no error. The first bad entry
// ends the parsing, and its reason is returned instead of the patterns read so far.
std::variant<std::vector<OriginPattern>, std::string> parse_origin_patterns(std::string_view list) {
    std::vector<OriginPattern> patterns;
    while (true) {
        const std::size_t comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) {
            entry.remove_prefix(1);
        }
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) {
            entry.remove_suffix(1);
        }
        if (!entry.empty()) {
            auto parsed = parse_origin_pattern(entry);
            if (auto* reason = std::get_if<std::string>(&parsed)) return std::move(*reason);
            patterns.push_back(std::get<OriginPattern>(std::move(parsed)));
        }
        // Tested after the entry is handled so that the last one is not lost, and before the step
        // below, where npos + 1 would be 0 and the loop would never end.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return patterns;
}

// The extra patterns can only widen the default set; none of them can take a default origin away.
bool OriginPolicy::allows(const Origin& origin) const {
    if (allowed_by_default(origin)) return true;
    return std::any_of(extra_.begin(), extra_.end(),
                       [&](const OriginPattern& pattern) { return pattern.matches(origin); });
}

OriginCheck check_origin(const HttpRequestHead& head, const OriginPolicy& policy) {
    OriginCheck check;
    const auto [first, last] = head.equal_range(http::field::origin);
    for (auto field = first; field != last; ++field) check.values.emplace_back(field->value());
    if (check.values.empty()) return check;
    // Several Origin fields are reported as repeated even when their values are equal, and none of
    // them is parsed.
    if (check.values.size() > 1) {
        check.verdict = OriginVerdict::repeated;
        return check;
    }
    const std::string_view value = check.values.front();
    // Handled before parsing because "null" has no "://" and would otherwise be reported as
    // malformed rather than refused.
    if (value == "null") {
        check.verdict = OriginVerdict::refused;
        return check;
    }
    const std::optional<Origin> origin = parse_origin(value);
    if (!origin) {
        check.verdict = OriginVerdict::malformed;
    } else {
        check.verdict = policy.allows(*origin) ? OriginVerdict::allowed : OriginVerdict::refused;
    }
    return check;
}

}  // namespace kestrovan
