// How far behind its answer a reader has fallen: the rule that finds a stuck reader.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrovan {

// A reader is stuck when it takes less than one piece per `per_piece` while
// its answer waits for it, for `bound`. Every moment a generation waits for
// room counts against its reader, every piece the client takes counts
// `per_piece` for it, and a reader that has fallen `bound` behind is stuck.
// Credit is never banked: a reader that took much and then stops is stuck
// once its answer has waited `bound` for it. A client whose kernel lets in a
// few bytes now and then (a tiny receive buffer that it compacts) is
// therefore found stuck, while one that reads a piece per `per_piece` keeps
// its slot.
struct StuckReaderRule {
    std::chrono::milliseconds bound = std::chrono::seconds(30);
    std::chrono::milliseconds per_piece = std::chrono::seconds(1);

    StuckReaderRule() = default;
    StuckReaderRule(std::chrono::milliseconds stuck_bound, std::chrono::milliseconds piece_time)
        : bound(stuck_bound), per_piece(piece_time) {}
    // The bound with the default pace: one piece per thirtieth of it.
    template <class Rep, class Period>
    StuckReaderRule(std::chrono::duration<Rep, Period> stuck_bound)  // NOLINT: a bound is a rule
        : bound(std::chrono::duration_cast<std::chrono::milliseconds>(stuck_bound)),
          per_piece(bound / 30) {}

    // How long a waiting reader goes unlooked at, at most: the scheduler
    // sleeps no longer, so that pieces taken meanwhile are credited close to
    // when they were taken.
    std::chrono::milliseconds look_interval() const { return bound / 10; }
};

class ReaderPace {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ReaderPace(StuckReaderRule rule) : rule_(rule) {}

    // What the client has taken by `now`, in all (a count that only grows),
    // and whether the answer waits for it from `now` on. The time since the
    // last look counts against the reader if the answer waited then.
    void look(Clock::time_point now, std::uint64_t taken, bool waiting);

    // Whether the answer waits and the reader is `bound` behind it.
    bool stuck() const { return waiting_ && behind_ >= rule_.bound; }

    // When the reader is stuck if it takes nothing more (while the answer waits).
    Clock::time_point due() const;

    Clock::duration behind() const { return behind_; }

  private:
    StuckReaderRule rule_;
    bool looked_ = false;
    bool waiting_ = false;
    Clock::time_point last_look_{};
    std::uint64_t last_taken_ = 0;
    Clock::duration behind_{};
};

}  // namespace kestrovan
