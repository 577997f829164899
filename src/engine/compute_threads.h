// Lets llama.cpp's compute threads sleep as soon as the decoding thread has nothing to decode.
#pragma once

namespace kestrovan {

// Puts the `threads` compute threads of llama.cpp's CPU backend, as the
// calling thread's decodes use them, to sleep now instead of after their spin
// time. Between two decodes the threads spin so that the next decode starts
// without waking them; once the decoding thread has nothing left to decode,
// that spinning burns a processor per thread for 200 ms after every job. The
// next decode wakes them and they spin between decodes as before. Call it
// only on the thread that makes the decodes.
//
// Inside a decode the threads wait for each other at every node's barrier,
// where LLVM's runtime gives the processor away (sched_yield) after a short
// spin. On a quiet machine that made one-row steps of a 0.5B model at 14
// threads 4-12% slower than never yielding (KMP_USE_YIELD=0); beside four
// busy processes, never yielding made them three to four times slower. So the
// runtime keeps its default.
void rest_compute_threads(int threads);

}  // namespace kestrovan
