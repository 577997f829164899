#include "api/error_report.h"

#include <string_view>

namespace kestrovan {

std::string error_report(const Error& error) {
    return "\n\n**SYSTEM ERROR**: " + error.message() +
           "\n\nPlease ensure your GGUF model is placed in the `models/` directory.";
}

bool model_unavailable(const Error& error) {
    const std::string_view message = error.message();
    return message.starts_with("GGUF Model not found. Searched in: ") ||
           message == "Model loading thread panicked" || message == "Failed to load model file";
}

}  // namespace kestrovan
