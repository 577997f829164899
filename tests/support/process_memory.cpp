// The resident memory of a process, from /proc.
#include "support/process_memory.h"

#include <fstream>
#include <string>

namespace kestrovan::testing {

std::optional<std::uint64_t> resident_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string name;
    while (in >> name) {
        if (name == "VmRSS:") {
            std::uint64_t kilobytes = 0;
            if (in >> kilobytes) return kilobytes * 1024;
            return std::nullopt;
        }
        std::getline(in, name);  // the rest of the line
    }
    return std::nullopt;
}

}  // namespace kestrovan::testing
