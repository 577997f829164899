// How a job can fail: the model missing, the model not loadable, or anything else.
#pragma once

#include "engine/error.h"

namespace kestrovan {

enum class FailureKind {
    model_not_found,     // no model file on the search list
    model_not_loadable,  // a model file was found but could not be loaded
    other,               // the generation itself failed
};

// A failed job: what kind of failure it was, and the error with its context
// chain (its outermost message is what a client is shown).
struct JobFailure {
    FailureKind kind;
    Error error;
};

}  // namespace kestrovan
