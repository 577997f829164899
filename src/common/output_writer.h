// A thread that owns one output, fed by a bounded buffer of whole entries: callers never wait for
// it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace kestrovan {

// Entries handed over are written in order, each whole, by the writer's own
// thread. When the output does not take them as fast as they come and the
// buffer is full, entries are dropped whole instead of waited for; once the
// output has taken everything that came before the first dropped entry, one
// notice saying how many bytes were lost takes their place, and entries are
// accepted again.
class OutputWriter {
  public:
    // Writes one entry whole; returns early, with the entry written in part
    // or not at all, once `abandon` is requested or the output has failed.
    using Sink = std::function<void(std::string_view entry, std::stop_token abandon)>;
    // The entry written in place of `dropped_bytes` bytes of dropped entries.
    using DropNotice = std::function<std::string(std::uint64_t dropped_bytes)>;

    OutputWriter(std::size_t capacity, Sink sink, DropNotice notice);
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;
    ~OutputWriter();

    // Queues `entry` for writing and returns at once: false when it was
    // dropped (no room, an earlier drop not yet reported, or the writer closed).
    bool hand_over(std::string entry);

    // Waits, at most `bound`, until everything handed over so far is written
    // (or the writer has ended): for tests that read the output.
    void wait_until_written(std::chrono::milliseconds bound);

    // Writes what is buffered, waiting at most `bound` for the output (until
    // `deadline`), and ends the thread; entries handed over later are
    // dropped. Called from one thread only (the destructor calls it too, and
    // does nothing more).
    void close(std::chrono::milliseconds bound);
    void close_by(std::chrono::steady_clock::time_point deadline);

    // The bound the destructor gives close(), and the writers closed at exit
    // together (exit_deadline).
    static constexpr std::chrono::milliseconds kDefaultCloseBound{1000};

  private:
    // An entry, or (with `notice` set) the place of dropped entries.
    struct Item {
        std::string text;
        bool notice = false;
        std::uint64_t dropped_bytes = 0;
    };

    void run(std::stop_token abandon);

    const std::size_t capacity_;
    const Sink sink_;
    const DropNotice notice_;

    std::mutex mutex_;
    std::condition_variable wake_;     // the thread waits for entries or closing
    std::condition_variable drained_;  // close() waits for the thread to finish
    std::condition_variable written_;  // the queue has emptied
    std::deque<Item> queue_;           // the front is being written
    std::size_t buffered_ = 0;         // bytes of entries in queue_
    bool dropping_ = false;            // queue_.back() is a notice still collecting drops
    bool closing_ = false;
    bool finished_ = false;  // the thread has left its loop
    std::jthread thread_;    // last: started once everything above exists
};

// Writes entries whole to a descriptor that may be a pipe, socket or terminal
// nobody reads, without ever blocking: another writer of the same pipe (the
// other of standard output and standard error, both sent to one pipe) can
// take the room a poll() reported. Writes are non-blocking on a descriptor
// of its own: a pipe, FIFO or terminal is opened anew through
// /proc/self/fd/N with O_NONBLOCK, which leaves the open file shared with
// other processes as it is; a socket is written with MSG_DONTWAIT; a regular
// file always has room. Writes of at most PIPE_BUF bytes go in whole or not
// at all, so entries of two writers of one pipe do not interleave. Where no
// non-blocking descriptor can be had (no /proc), it writes the descriptor
// itself after poll() has reported room, which may block if another writer
// takes that room. It waits for room in short slices, so that it gives up
// soon once `abandon` is requested. A failing descriptor (closed, a pipe
// without reader) makes it return early without a word.
class DescriptorOutput {
  public:
    explicit DescriptorOutput(int fd);
    ~DescriptorOutput();
    DescriptorOutput(const DescriptorOutput&) = delete;
    DescriptorOutput& operator=(const DescriptorOutput&) = delete;

    void write(std::string_view bytes, std::stop_token abandon) const;

    // Closes the descriptor opened anew, if any, once nothing writes any
    // more: a reader of the pipe then sees its end when the process's own
    // descriptors close. Later writes write nothing.
    void close();

    // How the descriptor is written: for tests.
    enum class Way { regular_file, socket, non_blocking, guarded, nothing };
    Way way() const { return way_; }

  private:
    int fd_;
    int owned_ = -1;  // the descriptor opened anew, closed with this object
    Way way_ = Way::nothing;
};

// A descriptor with a writer thread of its own: what the service writes to
// standard output and standard error goes through one of these.
class DescriptorWriter {
  public:
    DescriptorWriter(int fd, std::size_t capacity, OutputWriter::DropNotice notice);

    bool hand_over(std::string entry) { return writer_.hand_over(std::move(entry)); }
    void wait_until_written(std::chrono::milliseconds bound) { writer_.wait_until_written(bound); }
    void close(std::chrono::milliseconds bound) {
        close_by(std::chrono::steady_clock::now() + bound);
    }
    void close_by(std::chrono::steady_clock::time_point deadline) {
        writer_.close_by(deadline);
        output_.close();
    }

  private:
    DescriptorOutput output_;
    OutputWriter writer_;  // last: its thread writes to output_
};

// The moment by which the writers closed at exit give up: one default close
// bound after the first call, so that the waits of several writers at exit
// overlap instead of adding up.
std::chrono::steady_clock::time_point exit_deadline();

}  // namespace kestrovan
