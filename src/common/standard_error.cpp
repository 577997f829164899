// Standard error for the messages of the libraries the service uses: written by a thread of its
// own.
#include "common/standard_error.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "common/output_writer.h"

namespace kestrovan {

namespace {

DescriptorWriter& process_standard_error() {
    // Never destroyed, as the activity log: llama.cpp's threads may still
    // write while static objects are destroyed at exit; an exit handler
    // writes what is buffered, for a bounded time.
    static DescriptorWriter& instance = []() -> DescriptorWriter& {
        DescriptorWriter& made =
            *std::make_unique<DescriptorWriter>(STDERR_FILENO, kStandardErrorBuffer,
                                                standard_error_dropped_line)
                 .release();
        std::atexit([] { process_standard_error().close_by(exit_deadline()); });
        return made;
    }();
    return instance;
}

}  // namespace

std::string standard_error_dropped_line(std::uint64_t dropped_bytes) {
    return "Standard error was not read; " + std::to_string(dropped_bytes) +
           " bytes of messages were dropped.\n";
}

void write_standard_error(std::string_view text) {
    process_standard_error().hand_over(std::string(text));
}

}  // namespace kestrovan
