// What the machine offers the engine: the processors this process may use and the physical memory.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrovan {

// The processors this process may run on (its CPU affinity), or nullopt when
// the system cannot tell.
std::optional<int> available_processors();

// The numbers of those processors, in increasing order, or nullopt when the
// system cannot tell.
std::optional<std::vector<int>> available_processor_ids();

// The machine's physical memory in bytes, or 0 when the system cannot tell.
std::uint64_t physical_memory_bytes();

}  // namespace kestrovan
