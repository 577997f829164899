// Lets llama.cpp's compute threads sleep as soon as the decoding thread has nothing to decode.
#pragma once

namespace kestrovan {

// Puts the compute threads of llama.cpp's CPU backend to sleep now instead of
// after their spin time. Between two decodes the threads spin so that the next
// decode starts without waking them; once the decoding thread has nothing left
// to decode, that spinning would burn up to a processor per thread for 200 ms
// after every job. The next decode wakes them again.
void rest_compute_threads();

}  // namespace kestrovan
