// Where a history's tokens go: the cut, the calls of its decode, the prefix a kept slot keeps.
#include "engine/history_layout.h"

#include <algorithm>
#include <iterator>

namespace kestrovan {

void cut_history(TokenHistory& history) {
    if (history.size() > kHistoryLimit) {
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kKeptHistory));
    }
}

std::vector<std::size_t> history_call_sizes(std::size_t length, std::size_t reused) {
    std::vector<std::size_t> sizes;
    const auto capacity = static_cast<std::size_t>(kHistoryCall);
    for (std::size_t first = reused; first < length;) {
        const std::size_t end = std::min(length, (first / capacity + 1) * capacity);
        sizes.push_back(end - first);
        first = end;
    }
    return sizes;
}

std::size_t reusable_prefix(const TokenHistory& prefilled, const TokenHistory& history,
                            std::size_t ubatch) {
    // Calls end at multiples of kHistoryCall; unless ubatches divide them, a
    // multiple of the ubatch size is not where a decode of the whole history splits.
    if (history.empty() || ubatch == 0 || static_cast<std::size_t>(kHistoryCall) % ubatch != 0)
        return 0;
    const std::size_t limit = std::min(prefilled.size(), history.size() - 1);
    const auto shared = static_cast<std::size_t>(
        std::mismatch(prefilled.begin(), prefilled.begin() + static_cast<std::ptrdiff_t>(limit),
                      history.begin())
            .first -
        prefilled.begin());
    return shared / ubatch * ubatch;
}

}  // namespace kestrovan
