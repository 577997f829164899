// The activity log and the echo of generated text: all that the service writes to standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "common/log_file.h"
#include "common/output_writer.h"

namespace kestrovan {

inline constexpr const char* kActivityLogPath = "/tmp/kestrovan-backend.log";

// Hands "[INFO] message" over to the writer of standard output and the
// time-stamped line to the writer of the activity log file, and returns
// without waiting for either. Never fails towards its caller.
void log_info(std::string_view message);

// Hands a piece of generated text over to the writer of standard output, to be
// written as it is, without a prefix or a line break, as soon as it can be.
void echo_generated_text(std::string_view piece);

// Called first in main: each of standard input, output and error that was
// closed when the process started is taken by /dev/null, so that no file or
// socket opened later gets its number: the log file or a client's socket
// would otherwise receive the service's output or llama.cpp's messages, or
// be read as standard input.
void hold_standard_descriptors();

// What standard output can hold while nobody reads it. A reader that pauses (a
// terminal scrolled back, a pager on its first page, an editor busy for a
// while) loses nothing for minutes: sixteen sessions at a hundred pieces of a
// few bytes a second write well under 10 KiB/s. And it costs nothing next to
// the model's hundreds of MiB, as it only fills while nobody reads.
inline constexpr std::size_t kStandardOutputBuffer = std::size_t{1} << 20;
// The same for the log file, which only fills if writing to /tmp stalls.
inline constexpr std::size_t kLogFileBuffer = std::size_t{1} << 20;

// The two outputs of the activity log, each owned by a writer thread of its
// own, so that a standard output nobody reads never holds up the file: a
// descriptor for standard output (log lines and the echo of generated text)
// and the log file. log_info and echo_generated_text use one of these for
// the whole process, on descriptor 1 and kActivityLogPath.
class ActivityLog {
  public:
    ActivityLog(int output_fd, std::string file_path,
                std::size_t output_capacity = kStandardOutputBuffer,
                std::size_t file_capacity = kLogFileBuffer);

    void info(std::string_view message);
    void echo(std::string_view piece);
    void wait_until_output_written(std::chrono::milliseconds bound) {
        output_writer_.wait_until_written(bound);
    }

    // Writes what is buffered, waiting for the outputs at most `bound` (until
    // `deadline`); what is logged later is dropped.
    void close(std::chrono::milliseconds bound) {
        close_by(std::chrono::steady_clock::now() + bound);
    }
    void close_by(std::chrono::steady_clock::time_point deadline);

  private:
    LogFile file_;
    DescriptorWriter output_writer_;
    OutputWriter file_writer_;
};

// The pieces of the log's lines, for tests: the standard-output line, the
// file line at a given local time, and the notices that take the place of
// dropped output.
std::string stdout_log_line(std::string_view message);
std::string file_log_line(std::string_view message, const std::tm& local_time);
std::string stdout_dropped_line(std::uint64_t dropped_bytes);
std::string file_dropped_line(std::uint64_t dropped_bytes, const std::tm& local_time);

// For tests that read standard output: waits, at most `bound`, until what
// was handed over so far has been written to it.
void wait_until_standard_output_written(std::chrono::milliseconds bound);

// For tests: a function that sees every message log_info hands over, right
// after it is handed over, on the logging thread. An empty function removes it.
using LogObserver = std::function<void(std::string_view message)>;
void set_log_observer(LogObserver observer);

}  // namespace kestrovan
