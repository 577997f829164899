// Lets llama.cpp's compute threads sleep as soon as the decoding thread has nothing to decode.
#pragma once

namespace kestrovan {

// Puts the `threads` compute threads of llama.cpp's CPU backend, as the
// calling thread's decodes use them, to sleep now instead of after their spin
// time. Between two decodes the threads spin so that the next decode starts
// without waking them; once the decoding thread has nothing left to decode,
// that spinning burns a processor per thread for 200 ms after every job. The
// next decode wakes them and they spin between decodes as before. Call it
// only on the thread that makes the decodes. (How they wait inside a decode:
// barrier_waits.h.)
void rest_compute_threads(int threads);

}  // namespace kestrovan
