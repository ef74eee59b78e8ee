/*
 * Reads the system's real-time clock and joins seconds and nanoseconds into one double.
 */
#include "QuillmereCore/Date.h"

#include <time.h>

namespace quillmere {

Date Date::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return fromUnixSeconds(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

} // namespace quillmere
