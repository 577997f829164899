// The records a job's answer becomes on the wire: one per piece, then the final message or the error report.
#include "api/job_records.h"

#include "api/error_report.h"

namespace kestrovan {

StreamResponse final_record(const JobOutcome& outcome) {
    if (outcome) return StreamResponse{"", true};
    return StreamResponse{error_report(outcome.error().error), true};
}

}  // namespace kestrovan
