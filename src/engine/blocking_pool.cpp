#include "engine/blocking_pool.h"

namespace kestrovan {

boost::asio::thread_pool& blocking_pool() {
    // Generations block their thread while a slow client leaves the queue
    // full, so the pool is large enough that waiting jobs do not starve new ones.
    static boost::asio::thread_pool pool(64);
    return pool;
}

}  // namespace kestrovan
