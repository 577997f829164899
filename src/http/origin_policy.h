// Which web origins may use the service, judged by the Origin header that browsers send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/beast/http/message.hpp>

namespace kestrovan {

using HttpRequestHead = boost::beast::http::request_header<>;

// An origin as RFC 6454 section 6.1 serialises it, `scheme "://" host [":"
// port]`, normalised: scheme and host in lower case, one trailing dot of the
// host dropped, an IPv6 address written out in full (eight groups of lower-case
// hex without leading zeros, in brackets), the default port of http (80) and
// https (443) dropped.
struct Origin {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;  // nullopt: none given, or the scheme's default

    bool operator==(const Origin&) const = default;
};

// The origin a serialised value names, or nullopt when it is not one: "null",
// a list of several origins, a path, query or user part, an empty or
// over-long port, an empty host label, characters a host cannot hold
// (anything but ASCII letters, digits, "-" and "_"; non-ASCII names come as
// punycode), an IPv6 address inet_pton refuses, and a host whose last label is
// all digits but which is not a dotted-quad IPv4 address in the canonical form
// browsers send (four decimal parts of 0 to 255 without leading zeros).
std::optional<Origin> parse_origin(std::string_view text);

// Whether a host as parse_origin leaves it names this machine's loopback
// interface: "localhost", an IPv4 address in 127.0.0.0/8, or the IPv6
// addresses ::1 and ::ffff:127.0.0.0/104. Decided on the numeric value, never
// on a text prefix.
bool is_loopback_host(std::string_view host);

// The schemes of editor web views and desktop shells, allowed with any host
// and port: no web page can have an origin of these schemes.
inline constexpr std::string_view kEditorSchemes[] = {"vscode-webview", "vscode-file", "app",
                                                      "tauri"};

// The origins allowed without any configuration: http and https on a
// loopback host with any port, and the editor schemes.
bool allowed_by_default(const Origin& origin);

// One entry of the user's allow-list: an exact origin, or one whose host
// begins with "*." and so stands for one or more labels before the rest.
struct OriginPattern {
    std::string scheme;
    // The whole host, or with `any_subdomain` the domain after "*.".
    std::string host;
    bool any_subdomain = false;
    std::optional<std::uint16_t> port;  // matched exactly; nullopt is the default port

    bool matches(const Origin& origin) const;
    // The entry in its normalised form, as in "https://*.example.com:8443".
    std::string text() const;
};

// One allow-list entry (without surrounding blanks), or the reason it is not
// one, quoting the entry.
std::variant<OriginPattern, std::string> parse_origin_pattern(std::string_view entry);

// A comma-separated allow-list: blanks (spaces and tabs) around an entry are
// dropped, empty entries skipped. The reason for the first bad entry when
// there is one.
std::variant<std::vector<OriginPattern>, std::string> parse_origin_patterns(std::string_view list);

// The default origins and the user's allow-list.
class OriginPolicy {
  public:
    OriginPolicy() = default;
    explicit OriginPolicy(std::vector<OriginPattern> extra) : extra_(std::move(extra)) {}

    bool allows(const Origin& origin) const;
    const std::vector<OriginPattern>& extra() const { return extra_; }

  private:
    std::vector<OriginPattern> extra_;
};

// What the policy says of a request by its Origin header fields.
enum class OriginVerdict {
    absent,     // no Origin field: not a browser's cross-origin request
    allowed,    // one field, an origin the policy allows
    refused,    // one field, "null" or an origin the policy does not allow
    malformed,  // one field whose value is not one origin
    repeated,   // more than one Origin field
};

struct OriginCheck {
    OriginVerdict verdict = OriginVerdict::absent;
    // The field values as sent, for the log.
    std::vector<std::string> values;

    bool passes() const {
        return verdict == OriginVerdict::absent || verdict == OriginVerdict::allowed;
    }
};

OriginCheck check_origin(const HttpRequestHead& head, const OriginPolicy& policy);

}  // namespace kestrovan
