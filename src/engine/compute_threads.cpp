// Lets llama.cpp's compute threads sleep as soon as the decoding thread has nothing to decode.
#include "engine/compute_threads.h"

#if defined(_OPENMP)
#include <omp.h>
#endif

namespace kestrovan {

void rest_compute_threads() {
#if defined(_OPENMP)
    // The CPU backend runs each decode as one OpenMP parallel region, and
    // ggml sets the OpenMP runtime's blocktime to 200 ms, which its barriers
    // inside a decode need to be fast. A soft pause makes the workers sleep
    // at once and ends by itself at the next parallel region, so only the
    // waits after the last decode are cut short.
    omp_pause_resource_all(omp_pause_soft);
#endif
}

}  // namespace kestrovan
