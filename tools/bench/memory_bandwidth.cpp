// The machine's memory read bandwidth, the limit the generation benchmarks compare against.
#include "memory_bandwidth.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace kestrovan::bench {
namespace {

// Eight independent sums so that the loop is limited by loads, not by the
// dependency chain of one accumulator; the compiler vectorises it.
std::uint64_t sum_words(const std::uint64_t* words, std::size_t count) {
    std::uint64_t s[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int k = 0; k < 8; ++k) s[k] += words[i + k];
    }
    for (; i < count; ++i) s[0] += words[i];
    std::uint64_t total = 0;
    for (auto v : s) total += v;
    return total;
}

}  // namespace

double measure_read_bandwidth(std::size_t buffer_bytes, int threads, int rounds) {
    const std::size_t count = buffer_bytes / sizeof(std::uint64_t);
    auto words = std::make_unique<std::uint64_t[]>(count);
    // Every page is written once, in parallel, so that no page fault lands in a timed pass.
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                const std::size_t begin =
                    count * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads);
                const std::size_t end =
                    count * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads);
                for (std::size_t i = begin; i < end; ++i) words[i] = i;
            });
        }
    }

    // The sums go into an atomic so that the reads cannot be optimised away.
    std::atomic<std::uint64_t> sink{0};
    double best = 0.0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        {
            std::vector<std::jthread> readers;
            for (int t = 0; t < threads; ++t) {
                readers.emplace_back([&, t] {
                    const std::size_t begin =
                        count * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads);
                    const std::size_t end =
                        count * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads);
                    sink += sum_words(words.get() + begin, end - begin);
                });
            }
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::max(best, static_cast<double>(count * sizeof(std::uint64_t)) / took.count());
    }
    return best;
}

}  // namespace kestrovan::bench
