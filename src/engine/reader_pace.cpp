// How far behind its answer a reader has fallen: the rule that finds a stuck reader.
#include "engine/reader_pace.h"

#include <algorithm>

namespace kestrovan {

void ReaderPace::look(Clock::time_point now, std::uint64_t taken, bool waiting) {
    if (looked_) {
        if (waiting_) behind_ += now - last_look_;
        // Taken pieces are credited after the wait is charged: a reader that
        // kept pace over the interval ends it no further behind.
        const std::uint64_t newly = taken > last_taken_ ? taken - last_taken_ : 0;
        const auto credit = rule_.per_piece * static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                  newly, static_cast<std::uint64_t>(INT32_MAX)));
        behind_ = credit >= behind_ ? Clock::duration::zero() : behind_ - credit;
    }
    looked_ = true;
    waiting_ = waiting;
    last_look_ = now;
    last_taken_ = std::max(last_taken_, taken);
}

ReaderPace::Clock::time_point ReaderPace::due() const {
    const Clock::duration left =
        behind_ >= rule_.bound ? Clock::duration::zero() : rule_.bound - behind_;
    return last_look_ + left;
}

}  // namespace kestrovan
