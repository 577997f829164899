// How many compute threads the next decode takes, from how busy other work keeps the processors.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace kestrovan {

// Processor time as the system counts it, all cumulative: when it was read,
// the time the processors this process may run on spent busy with anything,
// and the time this process itself used.
struct ProcessorTimes {
    double at_seconds = 0;
    double busy_seconds = 0;
    double own_seconds = 0;
};

// The processors that other work kept busy between two readings, on average
// (never below zero); nullopt when the readings span no time.
std::optional<double> others_busy(const ProcessorTimes& earlier, const ProcessorTimes& later);

// The threads a decode should take when other work keeps `others` of the
// `processors` busy. Every decode thread waits at each barrier of the graph
// for the slowest one, so a thread that the system preempts for other work
// holds up the whole decode: the decode takes what is left after the others
// and one for the rest of the service, which also takes other work of at
// most three quarters of a processor, between 1 and `ceiling` (the count on
// a quiet machine).
int threads_for_load(int processors, double others, int ceiling);

// The threads a history call may take when a one-row step takes `threads`.
// On a quiet machine (`threads` at the ceiling) the spare processor joins
// them: a call does a row's work hundreds of times over between two
// barriers, so one more thread shortens it by nearly a thread's share, and
// the service's own threads, which the spare processor is kept for, have
// little to do while nobody reads an answer (the scheduler gives it the
// steps' count while somebody does). With other work about, the spare
// processor stays with that work.
int batch_threads_for(int threads, int ceiling, int processors);

// Chooses each decode's thread count from readings of the processor times.
// A reading lowers the count at once (a decode with a preempted thread is
// many times slower); the count rises only when two readings in a row ask
// for more, so that a short lull between two bursts of other work does not
// make the next burst land on too many threads. The choice never exceeds the
// ceiling, which a new ceiling also resets the count to when nothing has
// been read yet.
class ThreadPolicy {
  public:
    explicit ThreadPolicy(int ceiling = 1);

    // The quiet machine's count for `processors` available processors.
    void set_processors(int processors, int ceiling);

    // Takes a new reading and returns the count for the next decode.
    int next(const ProcessorTimes& reading);

    // Drops the last reading, so that the next one only starts a window:
    // a window across a time the service had nothing to decode measures
    // what ran then (another program's turn, a build that has ended), not
    // what the next decodes will meet. The count stays as it was.
    void forget_reading() {
        last_.reset();
        rise_.reset();
        measured_ = false;
    }

    int threads() const { return threads_; }
    // Whether the last reading, since the readings last started, found the
    // machine quiet: the count at the ceiling, no other work worth a thread
    // about, and this process's own threads running on at least all but one
    // of the count's processors. Threads that get less than that do not run
    // where the count assumes they do (a CPU quota, compute threads confined
    // to fewer processors than the process may use) and queue behind each
    // other. A count the ceiling reset says nothing of the machine.
    bool quiet() const { return measured_ && threads_ == ceiling_ && own_ >= threads_ - 1; }
    // The count a history call may take (batch_threads_for).
    int batch_threads() const { return batch_threads_for(threads_, ceiling_, processors_); }
    int processors() const { return processors_; }
    // What other work held at the last reading that gave a figure.
    double others() const { return others_; }

  private:
    int processors_ = 1;
    int ceiling_ = 1;
    int threads_ = 1;
    double others_ = 0;
    // Processors this process's threads ran on at the last reading, on average.
    double own_ = 0;
    bool measured_ = false;
    std::optional<ProcessorTimes> last_;
    // A rise one reading asked for, taken if the next one asks for it too.
    std::optional<int> rise_;
};

// The processor times of the processors this process may run on, from
// /proc/stat and the process's CPU clock; nullopt where the system does not
// tell.
std::optional<ProcessorTimes> read_processor_times();

// A reader of the processor times that reads at most once per `interval`
// (nullopt in between): a decode step takes a few milliseconds, and the
// figures mean little over less than a few scheduler ticks.
std::function<std::optional<ProcessorTimes>()> sampled_processor_times(
    std::chrono::milliseconds interval = std::chrono::milliseconds(250));

// The name (a prefix of it) of the llama.cpp patch that sums a lone row's
// attention in chunks at fixed cells. Without it a lone step over 512 cells
// sums in an order that depends on the thread count.
inline constexpr std::string_view kFixedChunkAttentionPatch = "0001-flash-attention-fixed-chunks";

// What the scheduler reads the load with, for a llama.cpp built with
// `patches` (as llama_build_patches gives them): sampled_processor_times when
// the build makes every number independent of the thread count, and nothing
// otherwise, so that the thread count stays as it was chosen at admission.
std::function<std::optional<ProcessorTimes>()> load_readings(std::string_view patches);

}  // namespace kestrovan
