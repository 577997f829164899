// The configuration: the model path from --model and the port from PORT.
#include "host/config.h"

namespace kestrovan {

std::string choose_model_path(std::span<const std::string> arguments) {
    std::string path(kDefaultModelPath);
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--model") path = arguments[i + 1];
    }
    return path;
}

std::uint16_t choose_port(std::optional<std::string_view> value) {
    // Text that is not UTF-8 fails the digit test below like any other
    // non-digit, so it needs no check of its own.
    if (!value) return kDefaultPort;
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return kDefaultPort;
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return kDefaultPort;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return kDefaultPort;
    }
    return static_cast<std::uint16_t>(port);
}

std::variant<OriginPolicy, std::string> choose_origin_policy(
    std::optional<std::string_view> value) {
    if (!value) return OriginPolicy();
    auto patterns = parse_origin_patterns(*value);
    if (auto* reason = std::get_if<std::string>(&patterns)) {
        return std::string(kAllowedOriginsVariable) + ": " + *reason;
    }
    return OriginPolicy(std::get<std::vector<OriginPattern>>(std::move(patterns)));
}

}  // namespace kestrovan
