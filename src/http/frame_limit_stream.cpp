// Under the WebSocket layer: refuses a frame over the size limit from its header alone.
#include "http/frame_limit_stream.h"

#include <algorithm>

namespace kestrovan {

std::size_t FrameHeaderScanner::scan(const unsigned char* data, std::size_t size) {
    if (failed_) return 0;
    std::size_t i = 0;
    // Where the header being read began in this chunk; 0 when it began in an
    // earlier one (those bytes are already passed on and stay so).
    std::size_t header_start = 0;
    while (i < size) {
        if (payload_left_ > 0) {
            const std::uint64_t skip = std::min<std::uint64_t>(payload_left_, size - i);
            i += static_cast<std::size_t>(skip);
            payload_left_ -= skip;
            continue;
        }
        if (header_size_ == 0) header_start = i;
        header_[header_size_++] = data[i++];
        if (header_size_ < 2) continue;

        // RFC 6455 section 5.2: a 7-bit length, or 126 / 127 followed by a
        // 16-bit / 64-bit length in network order, then the mask key if set.
        const unsigned length7 = header_[1] & 0x7f;
        const std::size_t length_bytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
        const std::size_t mask_bytes = (header_[1] & 0x80) != 0 ? 4 : 0;
        const std::size_t length_end = 2 + length_bytes;
        if (header_size_ < length_end) continue;

        std::uint64_t payload = length7;
        if (length_bytes > 0) {
            payload = 0;
            for (std::size_t b = 2; b < length_end; ++b) payload = (payload << 8) | header_[b];
        }
        if (header_size_ == length_end && payload > max_payload_) {
            failed_ = true;
            return header_start;
        }
        if (header_size_ == length_end + mask_bytes) {
            payload_left_ = payload;
            header_size_ = 0;
        }
    }
    return size;
}

}  // namespace kestrovan
