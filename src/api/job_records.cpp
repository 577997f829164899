// What a job's answer becomes on the wire: a record per piece, then the final one or the report.
#include "api/job_records.h"

#include "api/error_report.h"

namespace kestrovan {

StreamResponse final_record(const JobOutcome& outcome) {
    if (outcome) return StreamResponse{"", true};
    return StreamResponse{error_report(outcome.error().error), true};
}

}  // namespace kestrovan
