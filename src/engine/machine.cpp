// What the machine offers the engine: the processors this process may use and the physical memory.
#include "engine/machine.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace kestrovan {

std::optional<int> available_processors() {
    const std::optional<std::vector<int>> ids = available_processor_ids();
    if (!ids) return std::nullopt;
    return static_cast<int>(ids->size());
}

std::optional<std::vector<int>> available_processor_ids() {
    // The mask is sized for the machine: a fixed cpu_set_t covers only 1024
    // processors and sched_getaffinity refuses a mask smaller than the kernel's.
    for (int capacity = CPU_SETSIZE; capacity <= (1 << 20); capacity *= 2) {
        cpu_set_t* set = CPU_ALLOC(capacity);
        if (set == nullptr) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(capacity);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        std::vector<int> ids;
        if (rc == 0) {
            for (int cpu = 0; cpu < capacity; ++cpu)
                if (CPU_ISSET_S(cpu, size, set)) ids.push_back(cpu);
        }
        CPU_FREE(set);
        if (rc == 0) return ids.empty() ? std::nullopt : std::optional(std::move(ids));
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
