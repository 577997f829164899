// Lets llama.cpp's compute threads sleep as soon as the decoding thread has nothing to decode.
#include "engine/compute_threads.h"

#if defined(_OPENMP)
#include <omp.h>

// LLVM's OpenMP runtime (libomp) has these; GNU's (libgomp) has not, and
// ignores ggml's blocktime: its threads spin for GOMP_SPINCOUNT rounds, a few
// milliseconds each, and sleep.
extern "C" {
int kmp_get_blocktime(void);
void kmp_set_blocktime(int);
}
#pragma weak kmp_get_blocktime
#pragma weak kmp_set_blocktime
#endif

namespace kestrovan {

void rest_compute_threads(int threads) {
#if defined(_OPENMP)
    if (kmp_get_blocktime == nullptr || kmp_set_blocktime == nullptr) return;
    // Each decode is one parallel region of the calling thread's team, whose
    // barriers inside a decode need the 200 ms blocktime ggml asks for to be
    // fast. A worker takes the blocktime it waits with after a region at the
    // region's barriers, from the thread that opened the region: an empty
    // region with one barrier at blocktime 0 sends the team to sleep at once,
    // and the blocktime is set back for the decodes to come. (A soft
    // omp_pause_resource_all leaves workers that already wait spinning.)
    const int blocktime = kmp_get_blocktime();
    kmp_set_blocktime(0);
#pragma omp parallel num_threads(threads)
    {
#pragma omp barrier
    } kmp_set_blocktime(blocktime);
#else
    (void)threads;
#endif
}

}  // namespace kestrovan
