// The activity log file, kept open so that a line never waits for a free descriptor.
#pragma once

#include <string>
#include <string_view>

namespace kestrovan {

// An append-only file of log lines. The file is opened at the first line and
// kept open: at the descriptor limit lines still land. It is opened again
// (created if need be) when its path no longer names the open file, so a log
// deleted or moved aside while the service runs is created anew by the next
// line. Every failure is silent; the line is then lost.
class LogFile {
  public:
    explicit LogFile(std::string path);
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();

    // Appends `line` in one write, so that lines of concurrent writers (other
    // instances of the service among them) never mix.
    void append(std::string_view line);

  private:
    bool open_file_is_at_path() const;

    std::string path_;
    int fd_ = -1;
};

}  // namespace kestrovan
