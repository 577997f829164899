// The CPU time a process has used, from /proc.
#include "support/process_cpu.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace kestrovan::testing {

std::optional<long long> cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses; the fields after it
    // start behind its last ")". utime and stime are fields 14 and 15.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string skipped;
    for (int field = 3; field <= 13; ++field) fields >> skipped;
    long long user = 0;
    long long system = 0;
    if (!(fields >> user >> system)) return std::nullopt;
    return user + system;
}

bool wait_until_idle(pid_t pid, std::chrono::milliseconds window,
                     std::chrono::milliseconds patience) {
    // Idle: under 5% of one processor over the window, at least one tick.
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const long long allowed = std::max<long long>(1, ticks_per_second * window.count() / 20000);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto before = cpu_ticks(pid);
        std::this_thread::sleep_for(window);
        const auto after = cpu_ticks(pid);
        if (!before || !after) return false;
        if (*after - *before <= allowed) return true;
    }
    return false;
}

}  // namespace kestrovan::testing
