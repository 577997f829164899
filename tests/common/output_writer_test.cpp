// The writer of one output: entries whole and in order, drops with their notice, a bounded close.
#include "common/output_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/small_pipe.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;
using testing::SmallPipe;

std::string notice(std::uint64_t dropped_bytes) {
    return "dropped " + std::to_string(dropped_bytes) + "\n";
}

OutputWriter::Sink to(const DescriptorOutput& output) {
    return [&output](std::string_view entry, std::stop_token abandon) {
        output.write(entry, std::move(abandon));
    };
}

// Entries larger than the pipe reach it whole, in several writes, and in
// order with the small ones around them.
TEST(OutputWriter, WritesEveryEntryWholeAndInOrderWhateverItsSize) {
    SmallPipe pipe;
    ASSERT_EQ(pipe.capacity(), 4096);
    std::string expected;
    {
        DescriptorOutput output(pipe.write_end());
        OutputWriter writer(1 << 20, to(output), notice);
        std::string received;
        std::thread reader([&] { received = pipe.read_to_end(); });
        char fill = 'a';
        for (std::size_t size : {1, 4095, 4096, 4097, 100000, 3, PIPE_BUF + 1}) {
            std::string entry(size, fill++);
            expected += entry;
            EXPECT_TRUE(writer.hand_over(std::move(entry)));
        }
        writer.close(60s);
        output.close();
        pipe.close_write_end();
        reader.join();
        EXPECT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected);
    }
}

// The output takes nothing: the thread handing entries over never waits, and
// close() gives up after its bound instead of waiting for a reader.
TEST(OutputWriter, NeitherHandingOverNorClosingWaitsForAnOutputNobodyReads) {
    SmallPipe pipe;
    DescriptorOutput output(pipe.write_end());
    OutputWriter writer(8192, to(output), notice);
    int accepted = 0;
    std::thread caller([&] {
        for (int i = 0; i < 10000; ++i) accepted += writer.hand_over(std::string(100, 'x'));
    });
    caller.join();
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 10000);
    writer.close(10ms);
    EXPECT_FALSE(writer.hand_over("after close"));
}

// Outputs that fail: the writer goes on, dropping what cannot be written,
// and closes at once.
TEST(OutputWriter, AnOutputThatFailsIsSkipped) {
    std::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    const int closed = ends[0];  // a number no longer open
    struct Case {
        const char* name;
        int fd;
    } cases[] = {{"pipe without reader", ends[1]}, {"closed descriptor", closed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorOutput output(c.fd);
        OutputWriter writer(1 << 20, to(output), notice);
        for (int i = 0; i < 1000; ++i) EXPECT_TRUE(writer.hand_over(std::string(1000, 'x')));
        // A close bounded far beyond the test: it returns because every
        // write fails at once.
        writer.close(1h);
    }
    ::close(ends[1]);
}

// How each kind of descriptor is written: never in a way that can block,
// and without touching the open file that other processes share (a pipe's
// or terminal's O_NONBLOCK would change their writes too).
TEST(DescriptorOutput, EachKindIsWrittenWithoutBlockingAndTheSharedFileIsLeftAsItWas) {
    std::signal(SIGPIPE, SIG_IGN);
    SmallPipe pipe;
    int unread[2];
    ASSERT_EQ(::pipe2(unread, O_CLOEXEC), 0);
    ::close(unread[0]);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    char file_name[] = "/tmp/kestrovan-output-XXXXXX";
    const int file = ::mkstemp(file_name);
    ASSERT_GE(file, 0);
    ::unlink(file_name);
    const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int closed = ::dup(null_device);
    ::close(closed);
    struct Case {
        const char* name;
        int fd;
        DescriptorOutput::Way way;
    } cases[] = {
        {"pipe", pipe.write_end(), DescriptorOutput::Way::non_blocking},
        {"character device", null_device, DescriptorOutput::Way::non_blocking},
        {"socket", pair[0], DescriptorOutput::Way::socket},
        {"regular file", file, DescriptorOutput::Way::regular_file},
        {"pipe without reader", unread[1], DescriptorOutput::Way::non_blocking},
        {"closed descriptor", closed, DescriptorOutput::Way::nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int flags = ::fcntl(c.fd, F_GETFL);
        DescriptorOutput output(c.fd);
        EXPECT_EQ(output.way(), c.way);
        output.write("x", {});
        EXPECT_EQ(::fcntl(c.fd, F_GETFL), flags);
    }
    ::close(unread[1]);
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(file);
    ::close(null_device);
}

// Standard output and standard error on one pipe: two writers, and each can
// see room that the other then takes. Neither may block in a write: once
// asked to give up, both return, while the pipe stays full. (The reader
// takes a little now and then at first, so that both keep finding room.)
TEST(DescriptorOutput, TwoWritersOfOneFullPipeBothGiveUpWhenAsked) {
    SmallPipe pipe;
    ASSERT_EQ(pipe.capacity(), 4096);
    const int second_end = ::fcntl(pipe.write_end(), F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(second_end, 0);
    auto first = std::make_shared<DescriptorOutput>(pipe.write_end());
    auto second = std::make_shared<DescriptorOutput>(second_end);
    std::stop_source abandon;
    auto returned = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> writers;
    for (const auto& output : {first, second}) {
        writers.emplace_back([output, token = abandon.get_token(), returned] {
            output->write(std::string(1 << 20, 'x'), token);
            ++*returned;
        });
    }
    std::string received;
    for (int round = 0; round < 200; ++round) {
        pipe.read_until(received, "x", received.size(), 1s);
        std::this_thread::sleep_for(1ms);
    }
    abandon.request_stop();
    // The wait only keeps a blocked writer from stalling the test.
    for (int wait = 0; wait < 600 && returned->load() < 2; ++wait) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(returned->load(), 2) << "a writer blocked in a write";
    for (auto& writer : writers) {
        // A writer blocked for good cannot be joined; it ends with the process.
        if (returned->load() == 2) {
            writer.join();
        } else {
            writer.detach();
        }
    }
    if (returned->load() == 2) ::close(second_end);
}

// Several threads hand entries over while a slow reader drains a tiny
// buffer: every entry shows up whole or not at all, each thread's in its
// order, and the notices count exactly the bytes of the entries refused.
TEST(OutputWriter, ConcurrentEntriesStayWholeAndTheNoticesCountEveryDroppedByte) {
    SmallPipe pipe;
    constexpr int kThreads = 4;
    constexpr int kEntries = 2000;
    std::uint64_t refused_bytes[kThreads] = {};
    std::string received;
    {
        DescriptorOutput output(pipe.write_end());
        OutputWriter writer(256, to(output), notice);
        std::thread reader([&] { received = pipe.read_to_end(); });
        std::vector<std::thread> callers;
        for (int t = 0; t < kThreads; ++t) {
            callers.emplace_back([&, t] {
                for (int i = 0; i < kEntries; ++i) {
                    std::string entry = "t" + std::to_string(t) + " " + std::to_string(i) + " " +
                                        std::string(static_cast<std::size_t>(i % 50), '.') + "\n";
                    const std::size_t size = entry.size();
                    if (!writer.hand_over(std::move(entry))) refused_bytes[t] += size;
                }
            });
        }
        for (auto& caller : callers) caller.join();
        writer.close(60s);
        output.close();
        pipe.close_write_end();
        reader.join();
    }
    std::uint64_t refused = 0;
    for (auto bytes : refused_bytes) refused += bytes;
    ASSERT_GT(refused, 0u) << "the buffer never filled; the test shows nothing";

    std::map<int, int> last_seen;
    std::uint64_t noticed = 0;
    std::istringstream lines(received);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string head;
        fields >> head;
        if (head == "dropped") {
            std::uint64_t bytes = 0;
            fields >> bytes;
            noticed += bytes;
            continue;
        }
        ASSERT_EQ(head.size() > 1 ? head[0] : '?', 't') << line;
        const int thread = std::stoi(head.substr(1));
        int index = -1;
        std::string dots;
        fields >> index;
        fields >> dots;
        ASSERT_EQ(dots, std::string(static_cast<std::size_t>(index % 50), '.')) << line;
        const auto previous = last_seen.find(thread);
        if (previous != last_seen.end()) ASSERT_GT(index, previous->second) << line;
        last_seen[thread] = index;
    }
    EXPECT_EQ(noticed, refused);
}

}  // namespace
}  // namespace kestrovan
