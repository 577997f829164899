// Two jobs of one session at once contend for its kept slot; both answer as a fresh decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/job.h"
#include "prefix_reuse_support.h"

namespace kestrovan {
namespace {

namespace net = boost::asio;
using namespace engine_test;
using namespace prefix_reuse;

// Two jobs of one session at the same time: one takes the kept slot, the
// other decodes from scratch in an empty one; both answer as a fresh decode
// does, and the session keeps one slot afterwards.
TEST(PrefixReuse, OverlappingJobsOfOneSession) {
    auto state = make_engine_keeping(kUnlimited);
    auto fresh = make_engine_keeping(kNone);
    ASSERT_NO_FATAL_FAILURE(take_first_turn(state, fresh, "s"));
    const Turn expected = run_turn(fresh, "s", "hi");

    // The first job's first decode waits until the second job has been
    // handed to the scheduler (or admitted already), so that the second is
    // admitted while the first holds the kept slot.
    LogRecorder log;
    auto record = std::make_shared<DecodeRecord>();
    bool overlapped = false;
    bool first_call = true;
    record->before_decode = [&](const llama_batch&) {
        if (!std::exchange(first_call, false)) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            if (state->scheduler.waiting() + log.starting_with("Decoding history (").size() >= 2) {
                overlapped = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    net::io_context context;
    state->calls = recording_calls(record);
    std::vector<std::shared_ptr<std::optional<testing::JobRun>>> runs;
    for (int job = 0; job < 2; ++job) {
        runs.push_back(
            spawn(context, testing::read_job(start_job(context.get_executor(), state, "hi", "s"))));
    }
    state->calls = LlamaCalls{};
    context.run();
    ASSERT_TRUE(overlapped) << "the second job never reached the scheduler";

    for (int job = 0; job < 2; ++job) {
        SCOPED_TRACE("job " + std::to_string(job));
        ASSERT_TRUE(*runs[job] && (*runs[job])->outcome);
        EXPECT_EQ((*runs[job])->pieces, expected.pieces);
    }
    // The kept slot is the first one; the other job took the next.
    const std::size_t length = expected.history_length();
    ASSERT_EQ(record->sequences.size(), 2u);
    std::vector<std::size_t> decoded;
    for (llama_seq_id sequence : {0, 1}) {
        SCOPED_TRACE("sequence " + std::to_string(sequence));
        const SequenceRecord& seen = record->sequences[sequence];
        EXPECT_TRUE(same_logits(seen.logits, expected.decoded->logits));
        decoded.push_back(static_cast<std::size_t>(std::count_if(
            seen.positions.begin(), seen.positions.end(),
            [&](llama_pos position) { return static_cast<std::size_t>(position) < length; })));
    }
    EXPECT_EQ(decoded, (std::vector<std::size_t>{length - 1024, length}));
    EXPECT_EQ(state->sessions.histories.at("s"), expected.stored);
    EXPECT_EQ(state->warm.size(), 1u);
}
}  // namespace
}  // namespace kestrovan
