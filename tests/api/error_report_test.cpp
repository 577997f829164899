// What a client is told when its job fails, and the status the generate endpoint answers with.
#include "api/error_report.h"

#include "api/job_records.h"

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
// other failure of a job is the service's own fault (500).
TEST(ErrorReport, AMissingOrUnloadableModelIsUnavailableAndAnythingElseAnError) {
    const struct {
        FailureKind kind;
        boost::beast::http::status status;
    } cases[] = {
        {FailureKind::model_not_found, boost::beast::http::status::service_unavailable},
        {FailureKind::model_not_loadable, boost::beast::http::status::service_unavailable},
        {FailureKind::other, boost::beast::http::status::internal_server_error},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_status(c.kind), c.status) << static_cast<int>(c.kind);
    }
}

// The last record of a job: the empty final message after a success, the
// report of the outermost message after a failure, done true either way.
TEST(ErrorReport, FinalRecordOfAJob) {
    EXPECT_EQ(final_record(JobOutcome(Ok{})), (StreamResponse{"", true}));
    const JobOutcome failed(
        JobFailure{FailureKind::other, Error::from("code 1").wrap("Batch decode failed")});
    EXPECT_EQ(final_record(failed),
              (StreamResponse{"\n\n**SYSTEM ERROR**: Batch decode failed\n\n"
                              "Please ensure your GGUF model is placed in the `models/` directory.",
                              true}));
}

}  // namespace
}  // namespace kestrovan
