// A thread that owns one output, fed by a bounded buffer of whole entries: callers never wait for
// it.
#include "common/output_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

namespace kestrovan {

OutputWriter::OutputWriter(std::size_t capacity, Sink sink, DropNotice notice)
    : capacity_(capacity),
      sink_(std::move(sink)),
      notice_(std::move(notice)),
      thread_([this](std::stop_token abandon) { run(std::move(abandon)); }) {}

OutputWriter::~OutputWriter() {
    close(kDefaultCloseBound);
}

bool OutputWriter::hand_over(std::string entry) {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    // Once one entry is dropped, every later one is dropped too until the
    // output has taken all that came before: the output then shows one gap
    // with one notice, never a scatter of small entries that happened to fit.
    const bool was_empty = queue_.empty();
    const bool accepted = !dropping_ && buffered_ + entry.size() <= capacity_;
    if (accepted) {
        buffered_ += entry.size();
        queue_.push_back(Item{.text = std::move(entry)});
    } else {
        if (!dropping_) {
            queue_.push_back(Item{.notice = true});
            dropping_ = true;
        }
        queue_.back().dropped_bytes += entry.size();
    }
    // The thread only sleeps on an empty queue.
    if (was_empty) wake_.notify_one();
    return accepted;
}

void OutputWriter::wait_until_written(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    written_.wait_for(lock, bound, [&] { return queue_.empty() || finished_; });
}

void OutputWriter::close(std::chrono::milliseconds bound) {
    close_by(std::chrono::steady_clock::now() + bound);
}

void OutputWriter::close_by(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return;
    {
        std::unique_lock lock(mutex_);
        closing_ = true;
        wake_.notify_one();
        if (!drained_.wait_until(lock, deadline, [&] { return finished_; })) {
            thread_.request_stop();
        }
    }
    thread_.join();
}

std::chrono::steady_clock::time_point exit_deadline() {
    static const std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + OutputWriter::kDefaultCloseBound;
    return deadline;
}

void OutputWriter::run(std::stop_token abandon) {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty() || abandon.stop_requested()) break;
        // Only this thread removes entries, and a deque keeps its elements in
        // place while others are appended, so the front stays valid unlocked.
        Item& front = queue_.front();
        if (front.notice) {
            // Everything before the gap has been taken: the output flows
            // again, so later entries are accepted behind the notice (while
            // dropping, nothing was queued behind it).
            dropping_ = false;
            front.text = notice_(front.dropped_bytes);
        }
        lock.unlock();
        sink_(front.text, abandon);
        lock.lock();
        if (!front.notice) buffered_ -= front.text.size();
        queue_.pop_front();
        if (queue_.empty()) written_.notify_all();
    }
    finished_ = true;
    drained_.notify_all();
    written_.notify_all();
}

DescriptorOutput::DescriptorOutput(int fd) : fd_(fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return;
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
        way_ = Way::regular_file;
        return;
    }
    if (S_ISSOCK(status.st_mode)) {
        way_ = Way::socket;
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
        way_ = Way::non_blocking;
        return;
    }
    // O_NONBLOCK is a flag of the open file, which other processes share (a
    // terminal, the shell's pipe): set on `fd` it would change their writes
    // too. Opened anew, the pipe or terminal is the same, the open file ours.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    owned_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (owned_ >= 0) {
        fd_ = owned_;
        way_ = Way::non_blocking;
    } else if (errno != ENXIO) {
        // ENXIO: a pipe without reader, which takes nothing anyway.
        way_ = Way::guarded;
    }
}

DescriptorOutput::~DescriptorOutput() {
    close();
}

void DescriptorOutput::close() {
    if (owned_ < 0) return;
    ::close(owned_);
    owned_ = -1;
    way_ = Way::nothing;
}

void DescriptorOutput::write(std::string_view bytes, std::stop_token abandon) const {
    // How long one wait for room lasts before the writer looks whether it
    // should give up.
    constexpr int kPollSliceMs = 50;
    if (way_ == Way::nothing) return;
    while (!bytes.empty()) {
        // A regular file always has room; its writes go out whole at once.
        if (way_ == Way::regular_file) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (way_ == Way::guarded) {
            pollfd ready{fd_, POLLOUT, 0};
            const int polled = ::poll(&ready, 1, kPollSliceMs);
            if (polled < 0 && errno != EINTR) return;
            if (polled <= 0) {
                if (abandon.stop_requested()) return;
                continue;
            }
            if (ready.revents & POLLNVAL) return;
            // POLLERR or POLLHUP: the write below fails and says so.
        }
        const std::size_t size = std::min(bytes.size(), std::size_t{PIPE_BUF});
        const ssize_t written = way_ == Way::socket
                                    ? ::send(fd_, bytes.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                    : ::write(fd_, bytes.data(), size);
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        if (way_ == Way::guarded) continue;
        if (abandon.stop_requested()) return;
        pollfd ready{fd_, POLLOUT, 0};
        if (::poll(&ready, 1, kPollSliceMs) < 0 && errno != EINTR) return;
        if (ready.revents & POLLNVAL) return;
    }
}

DescriptorWriter::DescriptorWriter(int fd, std::size_t capacity, OutputWriter::DropNotice notice)
    : output_(fd),
      writer_(
          capacity,
          [this](std::string_view entry, std::stop_token abandon) {
              output_.write(entry, std::move(abandon));
          },
          std::move(notice)) {}

}  // namespace kestrovan
