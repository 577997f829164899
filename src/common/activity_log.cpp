// The activity log and the echo of generated text: all that the service writes to standard output.
#include "common/activity_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace kestrovan {

namespace {

std::mutex observer_mutex;
std::shared_ptr<const LogObserver> observer;

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local_time{};
    localtime_r(&now, &local_time);
    return local_time;
}

ActivityLog& process_log() {
    // Never destroyed: threads of the service may still log while static
    // objects are destroyed at exit. Instead, an exit handler writes what is
    // buffered, for a bounded time, and later lines are dropped.
    static ActivityLog& log = []() -> ActivityLog& {
        ActivityLog& instance =
            *std::make_unique<ActivityLog>(STDOUT_FILENO, kActivityLogPath).release();
        std::atexit([] { process_log().close_by(exit_deadline()); });
        return instance;
    }();
    return log;
}

}  // namespace

void set_log_observer(LogObserver new_observer) {
    std::shared_ptr<const LogObserver> next;
    if (new_observer) next = std::make_shared<const LogObserver>(std::move(new_observer));
    std::lock_guard lock(observer_mutex);
    observer = std::move(next);
}

std::string stdout_log_line(std::string_view message) {
    std::string line = "[INFO] ";
    line.append(message);
    line.push_back('\n');
    return line;
}

std::string file_log_line(std::string_view message, const std::tm& local_time) {
    std::array<char, 32> stamp{};
    std::size_t length =
        std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H:%M:%S", &local_time);
    std::string line = "[";
    line.append(stamp.data(), length);
    line.append("] [INFO] ");
    line.append(message);
    line.push_back('\n');
    return line;
}

std::string stdout_dropped_line(std::uint64_t dropped_bytes) {
    return stdout_log_line("Standard output was not read; " + std::to_string(dropped_bytes) +
                           " bytes of output were dropped.");
}

std::string file_dropped_line(std::uint64_t dropped_bytes, const std::tm& local_time) {
    return file_log_line("The log file could not be written in time; " +
                             std::to_string(dropped_bytes) + " bytes of log lines were dropped.",
                         local_time);
}

ActivityLog::ActivityLog(int output_fd, std::string file_path, std::size_t output_capacity,
                         std::size_t file_capacity)
    : file_(std::move(file_path)),
      output_writer_(output_fd, output_capacity, stdout_dropped_line),
      file_writer_(
          file_capacity, [this](std::string_view line, std::stop_token) { file_.append(line); },
          [](std::uint64_t dropped_bytes) {
              return file_dropped_line(dropped_bytes, local_now());
          }) {}

void ActivityLog::info(std::string_view message) {
    output_writer_.hand_over(stdout_log_line(message));
    // The time is taken here, when the event happens, not when the line is written.
    file_writer_.hand_over(file_log_line(message, local_now()));
}

void ActivityLog::echo(std::string_view piece) {
    output_writer_.hand_over(std::string(piece));
}

void ActivityLog::close_by(std::chrono::steady_clock::time_point deadline) {
    output_writer_.close_by(deadline);
    file_writer_.close_by(deadline);
}

void log_info(std::string_view message) {
    process_log().info(message);
    std::shared_ptr<const LogObserver> current;
    {
        std::lock_guard lock(observer_mutex);
        current = observer;
    }
    if (current) (*current)(message);
}

void echo_generated_text(std::string_view piece) {
    process_log().echo(piece);
}

void wait_until_standard_output_written(std::chrono::milliseconds bound) {
    process_log().wait_until_output_written(bound);
}

void hold_standard_descriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open() returns the lowest free number, which is `fd` once the
        // lower ones are held; dup2 puts it in place whatever is free.
        const int null_device = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_device < 0) continue;
        if (null_device != fd) {
            ::dup2(null_device, fd);
            ::close(null_device);
        }
    }
}

}  // namespace kestrovan
