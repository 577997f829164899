// The activity log: its lines, its file (a link in its place, concurrent lines, the descriptor
// limit, silent failures) and its two outputs when standard output is not read.
#include "common/activity_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/small_pipe.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;

std::tm local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string line(std::string_view message) {
    return file_log_line(message, std::tm{});
}

class ActivityLogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kestrovan-log-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST(ActivityLogLines, HaveTheirPrefixesAndKeepTheMessageUnchanged) {
    struct Case {
        std::string message;
        std::tm time;
        std::string stdout_line;
        std::string file_line;
    } cases[] = {
        {"Inference complete.", local_time(2024, 3, 5, 7, 8, 9), "[INFO] Inference complete.\n",
         "[2024-03-05 07:08:09] [INFO] Inference complete.\n"},
        // An empty message still has the blank after the level.
        {"", local_time(1999, 12, 31, 23, 59, 58), "[INFO] \n", "[1999-12-31 23:59:58] [INFO] \n"},
        // Line breaks are written unchanged; only the first line carries the prefix.
        {"two\nlines", local_time(2030, 1, 1, 0, 0, 0), "[INFO] two\nlines\n",
         "[2030-01-01 00:00:00] [INFO] two\nlines\n"},
        {"Target Model Path: \"a\\\\b\"", local_time(2024, 10, 20, 13, 14, 15),
         "[INFO] Target Model Path: \"a\\\\b\"\n",
         "[2024-10-20 13:14:15] [INFO] Target Model Path: \"a\\\\b\"\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stdout_log_line(c.message), c.stdout_line);
        EXPECT_EQ(file_log_line(c.message, c.time), c.file_line);
    }
}

TEST_F(ActivityLogFile, AppendCreatesTheFileAppendsAndRecreatesItAfterDeletion) {
    const fs::path log = dir_ / "service.log";
    LogFile file(log);
    file.append(line("first"));
    file.append(line("second"));
    std::string content = read_file(log);
    EXPECT_NE(content.find("] [INFO] first\n["), std::string::npos) << content;
    EXPECT_NE(content.find("] [INFO] second\n"), std::string::npos) << content;

    // Created with 0666 before the process's file-creation mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(log).permissions(), static_cast<fs::perms>(0666 & ~mask));

    fs::remove(log);
    file.append(line("third"));
    content = read_file(log);
    EXPECT_EQ(content.find("first"), std::string::npos);
    EXPECT_NE(content.find("] [INFO] third\n"), std::string::npos);

    // Moved aside (as by a rotation): the moved file keeps what it had, the
    // next line goes to a new file at the path.
    fs::rename(log, dir_ / "service.log.1");
    file.append(line("fourth"));
    EXPECT_EQ(read_file(dir_ / "service.log.1").find("fourth"), std::string::npos);
    EXPECT_NE(read_file(log).find("] [INFO] fourth\n"), std::string::npos);
}

TEST_F(ActivityLogFile, FailuresOfTheFileAreSilent) {
    // A directory in the file's place, and a missing parent directory: nothing
    // is written, nothing thrown, the caller goes on.
    const fs::path directory = dir_ / "is-a-directory";
    fs::create_directory(directory);
    LogFile(directory).append(line("lost"));
    EXPECT_TRUE(fs::is_directory(directory));
    LogFile(dir_ / "missing" / "service.log").append(line("lost"));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));

    // A directory put in the place of a file that was open: the line is lost,
    // and the next one after it is gone again lands in a new file.
    const fs::path log = dir_ / "service.log";
    LogFile file(log);
    file.append(line("before"));
    fs::remove(log);
    fs::create_directory(log);
    file.append(line("lost"));
    fs::remove(log);
    file.append(line("after"));
    const std::string content = read_file(log);
    EXPECT_EQ(content.find("lost"), std::string::npos);
    EXPECT_NE(content.find("] [INFO] after\n"), std::string::npos);
}

TEST_F(ActivityLogFile, ASymbolicLinkInTheLogFilesPlaceIsNotFollowed) {
    // The log file lives in the shared /tmp: a link planted there by another
    // user must not redirect the service's writes.
    const fs::path target = dir_ / "victim";
    { std::ofstream(target) << "untouched\n"; }
    const fs::path log = dir_ / "service.log";
    fs::create_symlink(target, log);
    LogFile(log).append(line("redirected?"));
    EXPECT_EQ(read_file(target), "untouched\n");

    // Nor when the link replaces a file that was already open.
    const fs::path other = dir_ / "other.log";
    LogFile file(other);
    file.append(line("mine"));
    fs::remove(other);
    fs::create_symlink(target, other);
    file.append(line("redirected?"));
    EXPECT_EQ(read_file(target), "untouched\n");
}

TEST_F(ActivityLogFile, ConcurrentLinesNeverMix) {
    const fs::path log = dir_ / "service.log";
    const std::string payload(3000, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            // One file each, as separate processes appending to one log.
            LogFile file(log);
            for (int i = 0; i < 50; ++i) file.append(line(std::to_string(t) + payload));
        });
    }
    for (auto& w : writers) w.join();
    std::istringstream lines(read_file(log));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const auto at = line.find("] [INFO] ");
        ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
        ASSERT_EQ(line.size(), at + 9 + 1 + payload.size()) << line.substr(0, 80);
    }
    EXPECT_EQ(count, 8 * 50);
}

// The descriptor table filled up to a lowered limit, as a service holding
// many connections would have it; restored when destroyed.
class DescriptorsExhausted {
  public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
        exhausted_ = errno == EMFILE;
    }
    ~DescriptorsExhausted() {
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool exhausted() const { return exhausted_; }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
    bool exhausted_ = false;
};

TEST_F(ActivityLogFile, LinesLandWhenNoDescriptorIsLeft) {
    const fs::path log = dir_ / "service.log";
    LogFile file(log);
    file.append(line("before"));
    {
        DescriptorsExhausted full;
        ASSERT_TRUE(full.exhausted());
        file.append(line("at the limit"));
    }
    EXPECT_EQ(read_file(log), line("before") + line("at the limit"));

    // A log deleted meanwhile is created anew even at the limit: the open
    // file is given up first, and its descriptor serves the new one.
    fs::remove(log);
    {
        DescriptorsExhausted full;
        ASSERT_TRUE(full.exhausted());
        file.append(line("recreated at the limit"));
    }
    EXPECT_EQ(read_file(log), line("recreated at the limit"));
}

// The standard-output lines of `messages` and `pieces` taken in turn, one
// message then one piece, as entries: what a reader that keeps up would see.
std::vector<std::string> interleaved(const std::vector<std::string>& messages,
                                     const std::vector<std::string>& pieces) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        entries.push_back(stdout_log_line(messages[i]));
        entries.push_back(pieces[i]);
    }
    return entries;
}

class ActivityLogOutputs : public ActivityLogFile {
  protected:
    void SetUp() override {
        ActivityLogFile::SetUp();
        ASSERT_EQ(pipe_.capacity(), 4096);
    }
    // Every line of the log file in order, without its time stamp.
    std::vector<std::string> file_messages() const {
        std::vector<std::string> messages;
        std::istringstream lines(read_file(dir_ / "service.log"));
        for (std::string text; std::getline(lines, text);) {
            const auto at = text.find("] [INFO] ");
            messages.push_back(at == std::string::npos ? "(no prefix) " + text
                                                       : text.substr(at + 9));
        }
        return messages;
    }
    testing::SmallPipe pipe_;
};

TEST_F(ActivityLogOutputs, LinesAndPiecesAppearInTheOrderTheyCame) {
    ActivityLog log(pipe_.write_end(), dir_ / "service.log");
    log.info("Starting token generation...");
    // A piece appears without anything after it to push it out.
    log.echo(" Hello");
    std::string received;
    ASSERT_TRUE(pipe_.read_until(received, " Hello"));
    // The pipe is read while the rest is written: a pipe of one page takes
    // more only once it has been emptied.
    std::string rest;
    std::thread reader([&] { rest = pipe_.read_to_end(); });
    log.echo(",");
    log.info("two\nlines");
    log.echo("!");
    log.close(std::chrono::seconds(60));
    pipe_.close_write_end();
    reader.join();
    received += rest;
    EXPECT_EQ(received, "[INFO] Starting token generation...\n Hello,[INFO] two\nlines\n!");
    EXPECT_EQ(file_messages(), (std::vector<std::string>{"Starting token generation...", "two",
                                                         "(no prefix) lines"}));
}

// Nobody reads standard output: every call returns, whatever the pipe and the
// buffer hold (the calls run on a thread of their own, which the test joins),
// and the file gets every line. Once the pipe is read, the output holds what
// came until the buffer was full, whole, then one line on the bytes dropped,
// then what was logged after.
TEST_F(ActivityLogOutputs, AStandardOutputNobodyReadsDropsWholeEntriesAndSaysHowMany) {
    constexpr std::size_t kBuffer = 2048;
    ActivityLog log(pipe_.write_end(), dir_ / "service.log", kBuffer);
    std::vector<std::string> messages;
    std::vector<std::string> pieces;
    for (int i = 0; i < 1000; ++i) {
        messages.push_back("Received message: " + std::to_string(i));
        pieces.push_back(" piece" + std::to_string(i));
    }
    // The pipe is filled first, by pieces that fill it exactly: then the
    // buffer fills and entries are dropped whatever the writer thread's
    // pace, which could otherwise fall behind the flood and drop before the
    // pipe is full.
    const std::string filler(4096, 'p');
    for (std::size_t part = 0; part < filler.size(); part += 1024) {
        log.echo(filler.substr(part, 1024));
        log.wait_until_output_written(std::chrono::seconds(60));
    }
    std::thread caller([&] {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            log.info(messages[i]);
            log.echo(pieces[i]);
        }
    });
    caller.join();

    std::string received;
    ASSERT_TRUE(pipe_.read_until(received, "bytes of output were dropped.\n"));
    log.info("Inference complete.");
    log.close(std::chrono::seconds(60));
    pipe_.close_write_end();
    received += pipe_.read_to_end();

    // What came whole before the notice, entry by entry, at least what the
    // buffer holds, and the notice counting every byte after.
    ASSERT_EQ(received.compare(0, filler.size(), filler), 0);
    const std::vector<std::string> entries = interleaved(messages, pieces);
    std::size_t at = filler.size();
    std::size_t kept = 0;
    while (kept < entries.size() &&
           received.compare(at, entries[kept].size(), entries[kept]) == 0) {
        at += entries[kept].size();
        ++kept;
    }
    EXPECT_GE(at - filler.size(), kBuffer - 64);
    std::uint64_t dropped = 0;
    for (std::size_t i = kept; i < entries.size(); ++i) dropped += entries[i].size();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(received.substr(at), stdout_dropped_line(dropped) + "[INFO] Inference complete.\n");

    std::vector<std::string> all = messages;
    all.push_back("Inference complete.");
    EXPECT_EQ(file_messages(), all);
}

TEST(ActivityLogNotices, SayHowManyBytesWereDropped) {
    EXPECT_EQ(stdout_dropped_line(12345),
              "[INFO] Standard output was not read; 12345 bytes of output were dropped.\n");
    EXPECT_EQ(file_dropped_line(7, local_time(2024, 3, 5, 7, 8, 9)),
              "[2024-03-05 07:08:09] [INFO] The log file could not be written in time; 7 bytes "
              "of log lines were dropped.\n");
}

}  // namespace
}  // namespace kestrovan
