// A pipe with the smallest buffer the kernel allows, whose read end the test holds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kestrovan::testing {

// A pipe of one page (4 KiB here), so that a writer fills it after a few
// thousand bytes nobody reads. Both ends are close-on-exec; a child that is
// to write into it dup2()s the write end onto its standard output.
class SmallPipe {
  public:
    SmallPipe();
    SmallPipe(const SmallPipe&) = delete;
    SmallPipe& operator=(const SmallPipe&) = delete;
    ~SmallPipe();

    int write_end() const { return write_end_; }
    // The buffer's size as the kernel reports it; 0 when the pipe failed.
    int capacity() const;
    void close_write_end();

    // Reads into `received` until it holds `text` at `from` or later; false
    // when nothing has come for `patience` (or the pipe ended) before that.
    // The patience only keeps a faulty writer from stalling the test; it
    // measures nothing.
    bool read_until(std::string& received, std::string_view text, std::size_t from = 0,
                    std::chrono::milliseconds patience = std::chrono::seconds(60)) const;
    // Reads until every write end is closed; what came before `patience`
    // without any byte passed is kept.
    std::string read_to_end(std::chrono::milliseconds patience = std::chrono::seconds(60)) const;

  private:
    // Appends what one read brings: false at the end of the pipe or after
    // `patience` without a byte.
    bool read_some(std::string& received, std::chrono::milliseconds patience) const;

    int read_end_ = -1;
    int write_end_ = -1;
};

}  // namespace kestrovan::testing
