// The activity log and the echo of generated text: all that the service writes to standard output.
#include "common/activity_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>

namespace kestrovan {

namespace {
std::mutex observer_mutex;
std::shared_ptr<const LogObserver> observer;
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

void append_log_line(const char* path, std::string_view message) {
    // O_NOFOLLOW: the file sits in the shared /tmp, where another user could
    // plant a symbolic link to make the service write somewhere else.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return;
    std::time_t now = std::time(nullptr);
    std::tm local_time{};
    localtime_r(&now, &local_time);
    const std::string line = file_log_line(message, local_time);
    // One write per line, so that lines of concurrent writers never mix; a
    // short or failed write is ignored, as every failure of the log is.
    [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

void log_info(std::string_view message) {
    const std::string line = stdout_log_line(message);
    // stdio's stream lock keeps the line whole among concurrent writers; a
    // closed or broken standard output only makes this write fail.
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
    append_log_line(kActivityLogPath, message);
    std::shared_ptr<const LogObserver> current;
    {
        std::lock_guard lock(observer_mutex);
        current = observer;
    }
    if (current) (*current)(message);
}

void echo_generated_text(std::string_view piece) {
    // Under the stream lock, so that a piece never lands inside a log line of
    // another thread; a failed write or flush is ignored.
    flockfile(stdout);
    std::fwrite(piece.data(), 1, piece.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

}  // namespace kestrovan
