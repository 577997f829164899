// The activity log and the echo of generated text: all that the service writes to standard output.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace kestrovan {

inline constexpr const char* kActivityLogPath = "/tmp/kestrovan-backend.log";

// Writes "[INFO] message" to standard output and appends the time-stamped line
// to the activity log file. Never fails towards its caller.
void log_info(std::string_view message);

// Writes a piece of generated text to standard output as it is, without a
// prefix or a line break, and flushes it at once.
void echo_generated_text(std::string_view piece);

// The pieces of log_info, for tests: the standard-output line, the file line
// at a given local time, and the append to a chosen file.
std::string stdout_log_line(std::string_view message);
std::string file_log_line(std::string_view message, const std::tm& local_time);
void append_log_line(const char* path, std::string_view message);

// For tests: a function that sees every message log_info writes, right after
// it is written, on the writing thread. An empty function removes it.
using LogObserver = std::function<void(std::string_view message)>;
void set_log_observer(LogObserver observer);

}  // namespace kestrovan
