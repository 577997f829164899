// What a job's answer becomes on the wire: a record per piece, then the final one or the report.
#pragma once

#include <string>

#include "api/stream_records.h"
#include "engine/job.h"

namespace kestrovan {

// A piece of generated text as the client receives it.
inline StreamResponse piece_record(std::string piece) {
    return StreamResponse{std::move(piece), false};
}

// The last record of a job that has ended: the empty final message after a
// success, the error report after a failure.
StreamResponse final_record(const JobOutcome& outcome);

}  // namespace kestrovan
