// The resident memory of a process, from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace kestrovan::testing {

// The process's resident memory (VmRSS) in bytes; nullopt when /proc does
// not know the process.
std::optional<std::uint64_t> resident_bytes(pid_t pid);

}  // namespace kestrovan::testing
