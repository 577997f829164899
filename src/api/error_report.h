// What a client is told when its job fails: the report both endpoints send, and 503 or 500.
#pragma once

#include <string>

#include <boost/beast/http/status.hpp>

#include "engine/error.h"
#include "engine/job_failure.h"

namespace kestrovan {

// Two line feeds, "**SYSTEM ERROR**: " and the error's outermost message
// (never the causes beneath it), then a hint about the model's place.
std::string error_report(const Error& error);

// 503 for a model that cannot be found or loaded, the failures a client can
// only wait out or have its operator fix; 500 for any other failure of a job.
boost::beast::http::status failure_status(FailureKind kind);

}  // namespace kestrovan
