// The configuration: the model path from --model and the port from PORT.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/model_store.h"
#include "http/origin_policy.h"

namespace kestrovan {

// The model path when none is given: the same relative path the model store
// searches by default.
inline constexpr std::string_view kDefaultModelPath = kDefaultModelRelativePath;
inline constexpr std::uint16_t kDefaultPort = 7777;

// The model path: the value after the last `--model` that has one, else the
// default. Every position is scanned, the program name included, and a value
// taken is scanned again as an option in its own right.
std::string choose_model_path(std::span<const std::string> arguments);

// The port from the value of PORT (nullopt when unset): an optional single
// "+", then ASCII digits only, at most 65535; anything else gives 7777.
std::uint16_t choose_port(std::optional<std::string_view> value);

// The environment variable with the origins allowed beyond the defaults.
inline constexpr std::string_view kAllowedOriginsVariable = "KESTROVAN_ALLOWED_ORIGINS";

// The origin policy from the value of KESTROVAN_ALLOWED_ORIGINS (nullopt when
// unset; unset, empty or blank means the defaults only), or the message for
// the first entry that is not an origin, naming the variable.
std::variant<OriginPolicy, std::string> choose_origin_policy(std::optional<std::string_view> value);

}  // namespace kestrovan
