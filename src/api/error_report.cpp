// What a client is told when its job fails: the report both endpoints send, and 503 or 500.
#include "api/error_report.h"

namespace kestrovan {

namespace http = boost::beast::http;

std::string error_report(const Error& error) {
    return "\n\n**SYSTEM ERROR**: " + error.message() +
           "\n\nPlease ensure your GGUF model is placed in the `models/` directory.";
}

http::status failure_status(FailureKind kind) {
    switch (kind) {
        case FailureKind::model_not_found:
        case FailureKind::model_not_loadable:
            return http::status::service_unavailable;
        case FailureKind::other:
            break;
    }
    return http::status::internal_server_error;
}

}  // namespace kestrovan
