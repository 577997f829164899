#include "api/error_report.h"

#include <gtest/gtest.h>

namespace kestrovan {
namespace {

// The report shows the outermost message only; the causes beneath it stay
// out of the client's view.
TEST(ErrorReport, ShowsTheOutermostMessageBetweenTheFixedTexts) {
    const Error error =
        Error::from("llama.cpp could not load \"x.gguf\"").wrap("Failed to load model file");
    EXPECT_EQ(error_report(error),
              "\n\n**SYSTEM ERROR**: Failed to load model file\n\n"
              "Please ensure your GGUF model is placed in the `models/` directory.");
}

// Only a model that cannot be found or loaded is "unavailable" (503); every
// other failure of a job is the service's own fault (500). Each message is
// the outermost one the job returns for that failure.
TEST(ErrorReport, TellsAMissingModelFromOtherFailures) {
    const struct {
        Error error;
        bool unavailable;
    } cases[] = {
        {Error::from("GGUF Model not found. Searched in: [\"m.gguf\"]"), true},
        {Error::from("worker died").wrap("Model loading thread panicked"), true},
        {Error::from("bad magic").wrap("Failed to load model file"), true},
        {Error::from("worker died").wrap("Join error"), false},
        {Error::from("no memory").wrap("Context init failed"), false},
        {Error::from("code 1").wrap("Batch decode failed"), false},
        {Error::from("code 1").wrap("Final history decode failed"), false},
        // A cause beneath another failure does not count.
        {Error::from("Failed to load model file").wrap("Join error"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(model_unavailable(c.error), c.unavailable) << c.error.chain();
    }
}

}  // namespace
}  // namespace kestrovan
