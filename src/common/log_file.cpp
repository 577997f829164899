// The activity log file, kept open so that a line never waits for a free descriptor.
#include "common/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace kestrovan {

LogFile::LogFile(std::string path) : path_(std::move(path)) {}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool LogFile::open_file_is_at_path() const {
    // lstat, not stat: a symbolic link put in the file's place is not the
    // open file, and the open that follows refuses to follow it.
    struct stat at_path {};
    struct stat open_file {};
    return fd_ >= 0 && ::lstat(path_.c_str(), &at_path) == 0 && ::fstat(fd_, &open_file) == 0 &&
           at_path.st_dev == open_file.st_dev && at_path.st_ino == open_file.st_ino;
}

void LogFile::append(std::string_view line) {
    if (!open_file_is_at_path()) {
        // Closed first, so that the descriptor it frees is there for the open.
        if (fd_ >= 0) ::close(fd_);
        // O_NOFOLLOW: the file sits in the shared /tmp, where another user
        // could plant a symbolic link to make the service write somewhere else.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd_ < 0) return;
    }
    // A short write leaves part of the line, as a full disk would anyway; a
    // failed one closes the file, so that the next line opens it again.
    if (::write(fd_, line.data(), line.size()) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace kestrovan
