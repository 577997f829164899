// Which frames written to a connection its client has taken: those that have left the send queue.
#include "http/taken_frames.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <utility>

namespace kestrovan {

std::optional<std::uint64_t> unsent_bytes(int fd) {
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent < 0) return std::nullopt;
    return static_cast<std::uint64_t>(unsent);
}

TakenFrames::TakenFrames(int fd, std::shared_ptr<const std::atomic<std::uint64_t>> written)
    : fd_(fd), written_(std::move(written)) {}

void TakenFrames::frame_written() {
    std::lock_guard lock(mutex_);
    frame_ends_.push_back(written_->load(std::memory_order_relaxed));
}

std::uint64_t TakenFrames::taken() {
    std::lock_guard lock(mutex_);
    if (detached_ || frame_ends_.empty()) return taken_;
    // The count first: bytes written between the two readings are in the
    // queue but not in the count, which can only make the client seem to
    // have taken less.
    const std::uint64_t written = written_->load(std::memory_order_relaxed);
    const std::optional<std::uint64_t> unsent = unsent_bytes(fd_);
    if (!unsent || *unsent > written) return taken_;
    const std::uint64_t left_queue = written - *unsent;
    while (!frame_ends_.empty() && frame_ends_.front() <= left_queue) {
        frame_ends_.pop_front();
        ++taken_;
    }
    return taken_;
}

void TakenFrames::detach() {
    std::lock_guard lock(mutex_);
    detached_ = true;
}

}  // namespace kestrovan
