// What the machine offers the engine: the processors this process may use and the physical memory.
#include "engine/machine.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kestrovan {

std::optional<int> available_processors() {
    // The mask is sized for the machine: a fixed cpu_set_t covers only 1024
    // processors and sched_getaffinity refuses a mask smaller than the kernel's.
    for (int capacity = CPU_SETSIZE; capacity <= (1 << 20); capacity *= 2) {
        cpu_set_t* set = CPU_ALLOC(capacity);
        if (set == nullptr) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(capacity);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = CPU_COUNT_S(size, set);
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? std::optional<int>(count) : std::nullopt;
        if (errno != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace kestrovan
