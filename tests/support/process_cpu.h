// The CPU time a process has used, from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace kestrovan::testing {

// The processor time (user and system) the process has used so far, in
// clock ticks; nullopt when /proc does not know the process.
std::optional<long long> cpu_ticks(pid_t pid);

// Waits until the process uses next to no processor time over one `window`;
// false if that does not happen within `patience`. A generation that runs on
// for nobody keeps several processors busy and never passes.
bool wait_until_idle(pid_t pid, std::chrono::milliseconds window = std::chrono::milliseconds(500),
                     std::chrono::milliseconds patience = std::chrono::seconds(20));

}  // namespace kestrovan::testing
