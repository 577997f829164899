// How many compute threads the next decode takes, from how busy other work keeps the processors.
#include "engine/thread_policy.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "engine/machine.h"
#include "engine/repacking.h"

namespace kestrovan {

namespace {

double clock_seconds(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return -1;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The busy ticks of the processors in `ids` (sorted), from /proc/stat's
// per-processor lines: everything but idle and waiting for I/O. Guest time
// is already inside user time; stolen time is a processor the hypervisor
// gave to someone else.
std::optional<unsigned long long> busy_ticks(const std::vector<int>& ids) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen("/proc/stat", "re"),
                                                         &std::fclose);
    if (!file) return std::nullopt;
    char line[512];
    unsigned long long busy = 0;
    std::size_t seen = 0;
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        if (std::strncmp(line, "cpu", 3) != 0) continue;
        int cpu = -1;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0,
                           softirq = 0, steal = 0;
        const int fields =
            std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice,
                        &system, &idle, &iowait, &irq, &softirq, &steal);
        if (fields < 5) continue;  // the machine-wide "cpu" line has no number
        if (!std::binary_search(ids.begin(), ids.end(), cpu)) continue;
        busy += user + nice + system + irq + softirq + steal;
        ++seen;
    }
    if (seen == 0) return std::nullopt;
    return busy;
}

}  // namespace

std::optional<double> others_busy(const ProcessorTimes& earlier, const ProcessorTimes& later) {
    const double span = later.at_seconds - earlier.at_seconds;
    if (!(span > 0)) return std::nullopt;
    const double others =
        ((later.busy_seconds - earlier.busy_seconds) - (later.own_seconds - earlier.own_seconds)) /
        span;
    return std::max(0.0, others);
}

int threads_for_load(int processors, double others, int ceiling) {
    ceiling = std::max(1, ceiling);
    // The processor left beside the decode threads takes the service's own
    // network threads and light other work: the client that reads the
    // answer, an idle editor, the kernel's housekeeping. Together with the
    // jitter of the kernel's tick counts they read 0.1-0.4 of a processor
    // on a quiet machine, at times 0.7, so up to three quarters of one cost
    // no thread; more than that shares a processor with a decode thread and
    // preempts it often enough to cost more than the thread brings.
    const double left = std::floor(static_cast<double>(processors) - 1 - others + 0.75);
    if (!(left >= 1)) return 1;  // also for a figure that is not a number
    return static_cast<int>(std::min<double>(ceiling, left));
}

int batch_threads_for(int threads, int ceiling, int processors) {
    if (threads < ceiling) return threads;
    return std::max(threads, std::min(threads + 1, processors));
}

ThreadPolicy::ThreadPolicy(int ceiling) {
    set_processors(ceiling + 1, ceiling);
}

void ThreadPolicy::set_processors(int processors, int ceiling) {
    processors_ = std::max(1, processors);
    ceiling_ = std::max(1, ceiling);
    if (!last_) {
        threads_ = ceiling_;
    } else {
        threads_ = std::min(threads_, ceiling_);
    }
    rise_.reset();
}

int ThreadPolicy::next(const ProcessorTimes& reading) {
    const std::optional<ProcessorTimes> earlier = std::exchange(last_, reading);
    if (!earlier) return threads_;
    const std::optional<double> others = others_busy(*earlier, reading);
    if (!others) return threads_;
    others_ = *others;
    own_ =
        (reading.own_seconds - earlier->own_seconds) / (reading.at_seconds - earlier->at_seconds);
    measured_ = true;
    const int wanted = threads_for_load(processors_, *others, ceiling_);
    if (wanted < threads_) {
        threads_ = wanted;
        rise_.reset();
    } else if (wanted > threads_) {
        // Of two readings in a row that ask for more, the smaller rise.
        if (rise_) threads_ = std::min(*rise_, wanted);
        rise_ = threads_ == wanted ? std::nullopt : std::optional<int>(wanted);
    } else {
        rise_.reset();
    }
    return threads_;
}

std::optional<ProcessorTimes> read_processor_times() {
    static const long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return std::nullopt;
    const std::optional<std::vector<int>> ids = available_processor_ids();
    if (!ids) return std::nullopt;
    const std::optional<unsigned long long> busy = busy_ticks(*ids);
    if (!busy) return std::nullopt;
    ProcessorTimes times;
    times.at_seconds = clock_seconds(CLOCK_MONOTONIC);
    times.own_seconds = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    if (times.at_seconds < 0 || times.own_seconds < 0) return std::nullopt;
    times.busy_seconds = static_cast<double>(*busy) / static_cast<double>(ticks_per_second);
    return times;
}

std::function<std::optional<ProcessorTimes>()> sampled_processor_times(
    std::chrono::milliseconds interval) {
    using Clock = std::chrono::steady_clock;
    auto last = std::make_shared<std::optional<Clock::time_point>>();
    return [last, interval]() -> std::optional<ProcessorTimes> {
        const Clock::time_point now = Clock::now();
        if (*last && now - **last < interval) return std::nullopt;
        *last = now;
        return read_processor_times();
    };
}

std::function<std::optional<ProcessorTimes>()> load_readings(std::string_view patches) {
    if (!has_patch(patches, kFixedChunkAttentionPatch)) return {};
    return sampled_processor_times();
}

}  // namespace kestrovan
