#pragma once

#include <string>

#include "engine/error.h"

namespace kestrovan {

// What a client is told when its job fails: two line feeds, "**SYSTEM
// ERROR**: " and the error's outermost message (never the causes beneath it),
// then a hint about the model's place. Both endpoints send this same text.
std::string error_report(const Error& error);

// Whether the job failed because the model could not be found or loaded, the
// failures a client can only wait out or have its operator fix (503), as
// opposed to any other failure of the job (500).
bool model_unavailable(const Error& error);

}  // namespace kestrovan
