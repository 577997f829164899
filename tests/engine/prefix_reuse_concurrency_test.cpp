// Two jobs of one session at once contend for its kept context; both answer as a fresh decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/job.h"
#include "prefix_reuse_support.h"

namespace kestrovan {
namespace {

namespace net = boost::asio;
using namespace engine_test;
using namespace prefix_reuse;

// Two jobs of one session at the same time: one takes the kept context, the
// other decodes from scratch in a context of its own; both answer as a fresh
// decode does.
TEST(PrefixReuse, OverlappingJobsOfOneSession) {
    auto state = make_engine_keeping(kUnlimited);
    auto fresh = make_engine_keeping(kNone);
    ASSERT_NO_FATAL_FAILURE(take_first_turn(state, fresh, "s"));
    const Turn expected = run_turn(fresh, "s", "hi");

    // Each job waits in its first decode until the other has reached its own,
    // so that both have taken what they could from the store before either
    // gives anything back.
    std::mutex mutex;
    std::condition_variable arrived_cv;
    int arrived = 0;
    bool overlapped = true;
    auto meet = [&] {
        std::unique_lock lock(mutex);
        ++arrived;
        arrived_cv.notify_all();
        if (!arrived_cv.wait_for(lock, std::chrono::minutes(2), [&] { return arrived == 2; }))
            overlapped = false;
    };
    net::io_context context;
    std::vector<std::shared_ptr<DecodeRecord>> records;
    std::vector<std::shared_ptr<std::optional<testing::JobRun>>> runs;
    for (int job = 0; job < 2; ++job) {
        records.push_back(std::make_shared<DecodeRecord>());
        records.back()->before_first_decode = meet;
        // Each job takes the calls as they are when it starts.
        state->calls = recording_calls(records.back());
        runs.push_back(
            spawn(context, testing::read_job(start_job(context.get_executor(), state, "hi", "s"))));
    }
    state->calls = LlamaCalls{};
    context.run();
    ASSERT_TRUE(overlapped) << "the two jobs never ran at the same time";

    const std::size_t length = expected.history_length();
    std::vector<std::size_t> decoded;
    for (int job = 0; job < 2; ++job) {
        SCOPED_TRACE("job " + std::to_string(job));
        ASSERT_TRUE(*runs[job] && (*runs[job])->outcome);
        EXPECT_EQ((*runs[job])->pieces, expected.pieces);
        EXPECT_TRUE(same_logits(records[job]->logits, expected.decoded->logits));
        std::size_t count = 0;
        for (llama_pos position : records[job]->positions)
            count += static_cast<std::size_t>(position) < length ? 1 : 0;
        decoded.push_back(count);
    }
    std::sort(decoded.begin(), decoded.end());
    EXPECT_EQ(decoded, (std::vector<std::size_t>{length - 1024, length}));
    EXPECT_EQ(state->sessions.histories.at("s"), expected.stored);
    EXPECT_EQ(state->warm.size(), 1u);
}
}  // namespace
}  // namespace kestrovan
