// What the service's log shows of a job that ended because its client left.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/service_process.h"

namespace kestrovan::testing {

// Whether the service logged, within `patience`, that a job's client left
// and that the job then ended: "Client disconnected during generation."
// before "Inference complete.".
inline ::testing::AssertionResult ended_after_its_client_left(const ServiceProcess& service,
                                                              std::chrono::milliseconds patience) {
    constexpr const char* kGone = "[INFO] Client disconnected during generation.\n";
    constexpr const char* kComplete = "[INFO] Inference complete.\n";
    if (!service.wait_for_output(kGone, patience))
        return ::testing::AssertionFailure() << "no \"Client disconnected during generation.\"";
    if (!service.wait_for_output(kComplete, patience))
        return ::testing::AssertionFailure() << "no \"Inference complete.\"";
    const std::string output = service.standard_output();
    if (output.find(kGone) > output.find(kComplete))
        return ::testing::AssertionFailure() << "the job ended before its client was seen gone";
    return ::testing::AssertionSuccess();
}

}  // namespace kestrovan::testing
