// The activity log: its two lines, a link in the file's place, concurrent lines, silent failures.
#include "common/activity_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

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
    append_log_line(log.c_str(), "first");
    append_log_line(log.c_str(), "second");
    std::string content = read_file(log);
    EXPECT_NE(content.find("] [INFO] first\n["), std::string::npos) << content;
    EXPECT_NE(content.find("] [INFO] second\n"), std::string::npos) << content;

    // Created with 0666 before the process's file-creation mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(log).permissions(), static_cast<fs::perms>(0666 & ~mask));

    fs::remove(log);
    append_log_line(log.c_str(), "third");
    content = read_file(log);
    EXPECT_EQ(content.find("first"), std::string::npos);
    EXPECT_NE(content.find("] [INFO] third\n"), std::string::npos);
}

TEST_F(ActivityLogFile, FailuresOfTheFileAreSilent) {
    // A directory in the file's place, and a missing parent directory: nothing
    // is written, nothing thrown, the caller goes on.
    const fs::path directory = dir_ / "is-a-directory";
    fs::create_directory(directory);
    append_log_line(directory.c_str(), "lost");
    EXPECT_TRUE(fs::is_directory(directory));
    append_log_line((dir_ / "missing" / "service.log").c_str(), "lost");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(ActivityLogFile, ASymbolicLinkInTheLogFilesPlaceIsNotFollowed) {
    // The log file lives in the shared /tmp: a link planted there by another
    // user must not redirect the service's writes.
    const fs::path target = dir_ / "victim";
    { std::ofstream(target) << "untouched\n"; }
    const fs::path log = dir_ / "service.log";
    fs::create_symlink(target, log);
    append_log_line(log.c_str(), "redirected?");
    EXPECT_EQ(read_file(target), "untouched\n");
}

TEST_F(ActivityLogFile, ConcurrentLinesNeverMix) {
    const fs::path log = dir_ / "service.log";
    const std::string payload(3000, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) append_log_line(log.c_str(), std::to_string(t) + payload);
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

}  // namespace
}  // namespace kestrovan
