// A pipe with the smallest buffer the kernel allows, whose read end the test holds.
#include "support/small_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kestrovan::testing {

SmallPipe::SmallPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    read_end_ = ends[0];
    write_end_ = ends[1];
    // The kernel rounds up to its smallest size, one page.
    ::fcntl(write_end_, F_SETPIPE_SZ, 4096);
}

SmallPipe::~SmallPipe() {
    if (read_end_ >= 0) ::close(read_end_);
    close_write_end();
}

int SmallPipe::capacity() const {
    const int size = ::fcntl(read_end_, F_GETPIPE_SZ);
    return size < 0 ? 0 : size;
}

void SmallPipe::close_write_end() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
}

bool SmallPipe::read_some(std::string& received, std::chrono::milliseconds patience) const {
    pollfd ready{read_end_, POLLIN, 0};
    int polled;
    do {
        polled = ::poll(&ready, 1, static_cast<int>(patience.count()));
    } while (polled < 0 && errno == EINTR);
    if (polled <= 0) return false;
    std::array<char, 65536> buffer;
    const ssize_t n = ::read(read_end_, buffer.data(), buffer.size());
    if (n <= 0) return false;
    received.append(buffer.data(), static_cast<std::size_t>(n));
    return true;
}

bool SmallPipe::read_until(std::string& received, std::string_view text, std::size_t from,
                           std::chrono::milliseconds patience) const {
    // Only the bytes that came since the last look can complete `text`: a
    // megabyte read a line at a time is searched once, not once per read.
    std::size_t look_from = from;
    while (received.find(text, look_from) == std::string::npos) {
        look_from = std::max(from, received.size() - std::min(received.size(), text.size()));
        if (!read_some(received, patience)) return false;
    }
    return true;
}

std::string SmallPipe::read_to_end(std::chrono::milliseconds patience) const {
    std::string received;
    while (read_some(received, patience)) {
    }
    return received;
}

}  // namespace kestrovan::testing
