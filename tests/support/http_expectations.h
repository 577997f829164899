// Expectations on HTTP answers shared by the tests: status, headers and the cross-origin headers.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_connection.h"

namespace kestrovan::testing {

// A header the answer must carry with exactly this value, or (nullopt) must not carry.
using ExpectedHeader = std::pair<std::string, std::optional<std::string>>;

// The cross-origin headers every answer except a preflight carries.
inline std::vector<ExpectedHeader> cross_origin_headers() {
    return {{"access-control-allow-origin", "*"},
            {"access-control-expose-headers", "*"},
            {"vary", "origin, access-control-request-method, access-control-request-headers"},
            {"access-control-allow-methods", std::nullopt},
            {"access-control-allow-headers", std::nullopt},
            {"access-control-allow-credentials", std::nullopt},
            {"access-control-max-age", std::nullopt}};
}

inline std::vector<ExpectedHeader> with(std::vector<ExpectedHeader> headers,
                                        const std::vector<ExpectedHeader>& more) {
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

// Checks every named header: present once with the value, or absent.
inline void expect_headers(const TestResponse& response,
                           const std::vector<ExpectedHeader>& expected) {
    for (const auto& [name, value] : expected) {
        const auto count = response.count(name);
        if (value) {
            EXPECT_EQ(count, 1u) << "header " << name;
            if (count > 0) EXPECT_EQ(response[name], *value) << "header " << name;
        } else {
            EXPECT_EQ(count, 0u) << "header " << name << " should be absent";
        }
    }
}

}  // namespace kestrovan::testing
