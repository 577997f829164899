// The machine's memory read bandwidth, the limit the generation benchmarks compare against.
#pragma once

#include <cstddef>

namespace kestrovan::bench {

// Read bandwidth of main memory in bytes per second: the best of `rounds`
// passes in which `threads` threads each sum their share of a buffer of
// `buffer_bytes`, far larger than the caches. Generation reads every weight
// once per token, so this divided by the weights' size bounds tokens/s.
double measure_read_bandwidth(std::size_t buffer_bytes, int threads, int rounds);

}  // namespace kestrovan::bench
