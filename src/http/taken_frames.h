// Which frames written to a connection its client has taken: those that have left the send queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrovan {

// Bytes in the kernel's send queue of socket `fd` that its peer has not yet
// acknowledged (SIOCOUTQ); nullopt when the kernel does not say.
std::optional<std::uint64_t> unsent_bytes(int fd);

// Counts the frames of one answer that the client has taken. A frame written
// to the socket has only reached the kernel's send queue; the client has
// taken it once every byte of it has left that queue, acknowledged by the
// client's side. A client that reads nothing keeps its frames there (or in
// its own receive buffer, once that is full) and takes nothing.
class TakenFrames {
  public:
    // `written` counts every byte the connection has handed to socket `fd`.
    TakenFrames(int fd, std::shared_ptr<const std::atomic<std::uint64_t>> written);

    // A frame has just been written whole: it ends at the current count.
    void frame_written();

    // How many of the frames written so far the client has taken. Safe from
    // any thread; after detach() it no longer asks the socket.
    std::uint64_t taken();

    // The socket may close from now on.
    void detach();

  private:
    std::mutex mutex_;
    int fd_;
    bool detached_ = false;
    std::shared_ptr<const std::atomic<std::uint64_t>> written_;
    std::deque<std::uint64_t> frame_ends_;  // of the frames not yet taken, in order
    std::uint64_t taken_ = 0;
};

}  // namespace kestrovan
