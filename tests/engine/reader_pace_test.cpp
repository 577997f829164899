// The stuck-reader rule on a clock the test moves: who is found stuck, and when.
#include "engine/reader_pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

namespace kestrovan {
namespace {

using namespace std::chrono_literals;
using Clock = ReaderPace::Clock;

// The service's rule: 30 s behind, a second per piece.
const StuckReaderRule kRule{30s, 1s};

// A reader as the scheduler sees it, looked at once every `look_every`:
// `took(t)` is what it has taken by t, `waiting(t)` whether its answer waits
// for it then.
struct Reader {
    const char* name;
    std::uint64_t (*took)(std::chrono::milliseconds t);
    bool (*waiting)(std::chrono::milliseconds t);
    std::optional<std::chrono::milliseconds> stuck_at;  // the first look that finds it stuck
};

std::ostream& operator<<(std::ostream& out, const Reader& reader) {
    return out << reader.name;
}

bool always(std::chrono::milliseconds) {
    return true;
}

const Reader kReaders[] = {
    {"takes nothing: stuck once its answer has waited the bound",
     [](std::chrono::milliseconds) -> std::uint64_t { return 0; }, always, 30s},
    {"took much at first, then nothing: no credit is banked",
     [](std::chrono::milliseconds t) -> std::uint64_t {
         return static_cast<std::uint64_t>(std::min<std::chrono::milliseconds>(t, 10s) / 10ms);
     },
     always, 40s},
    {"a piece a second: keeps its slot",
     [](std::chrono::milliseconds t) -> std::uint64_t {
         return static_cast<std::uint64_t>(t / 1s);
     },
     always, std::nullopt},
    {"twenty pieces at once every twenty seconds: keeps its slot",
     [](std::chrono::milliseconds t) -> std::uint64_t {
         return static_cast<std::uint64_t>(t / 20s) * 20;
     },
     always, std::nullopt},
    {"a piece every three seconds (a kernel letting in a little now and then): stuck",
     [](std::chrono::milliseconds t) -> std::uint64_t {
         return static_cast<std::uint64_t>(t / 3s);
     },
     always, 44s},
    {"takes nothing, but its answer waits only now and then: the rest does not count",
     [](std::chrono::milliseconds) -> std::uint64_t { return 0; },
     [](std::chrono::milliseconds t) { return t % 10s < 5s; }, 60s},
    {"its answer does not wait for it: never stuck",
     [](std::chrono::milliseconds) -> std::uint64_t { return 0; },
     [](std::chrono::milliseconds) { return false; }, std::nullopt},
};

class ReaderPaceCase : public ::testing::TestWithParam<Reader> {};

TEST_P(ReaderPaceCase, IsFoundStuckWhenItFallsTheBoundBehind) {
    const Reader& reader = GetParam();
    const Clock::time_point start{};
    ReaderPace pace(kRule);
    std::optional<std::chrono::milliseconds> stuck_at;
    for (std::chrono::milliseconds t = 0ms; t <= 600s && !stuck_at; t += 500ms) {
        pace.look(start + t, reader.took(t), reader.waiting(t));
        if (pace.stuck()) stuck_at = t;
    }
    EXPECT_EQ(stuck_at, reader.stuck_at);
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderPaceCase, ::testing::ValuesIn(kReaders));

// The scheduler sleeps until the reader would be stuck if it took nothing
// more; what it takes meanwhile moves that moment on, a second per piece.
TEST(ReaderPace, DueIsWhenTheReaderWouldBeTheBoundBehind) {
    const Clock::time_point start{};
    ReaderPace pace(kRule);
    pace.look(start, 0, true);
    EXPECT_EQ(pace.due(), start + 30s);
    pace.look(start + 10s, 0, true);
    EXPECT_EQ(pace.behind(), 10s);
    EXPECT_EQ(pace.due(), start + 30s);
    pace.look(start + 12s, 4, true);
    EXPECT_EQ(pace.behind(), 8s);
    EXPECT_EQ(pace.due(), start + 34s);
    EXPECT_FALSE(pace.stuck());
    pace.look(start + 34s, 4, true);
    EXPECT_TRUE(pace.stuck());
}

// A bound alone gives the service's pace: a piece per thirtieth of it.
TEST(StuckReaderRule, ABoundAloneTakesAPiecePerThirtiethOfIt) {
    const StuckReaderRule rule = std::chrono::milliseconds(300);
    EXPECT_EQ(rule.bound, 300ms);
    EXPECT_EQ(rule.per_piece, 10ms);
    EXPECT_EQ(StuckReaderRule{}.bound, 30s);
    EXPECT_EQ(StuckReaderRule{}.per_piece, 1s);
}

}  // namespace
}  // namespace kestrovan
