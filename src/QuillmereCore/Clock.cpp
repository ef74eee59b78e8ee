/*
 * Reads the system's wall and boot-time clocks, and steps the manual clock, whose two atomics
 * change one after the other, so a reader in between can see only the first moved.
 */
#include "QuillmereCore/Clock.h"

#include <time.h>

namespace quillmere {

Date SystemClock::now() const {
    return Date::now();
}

std::chrono::nanoseconds continuousTimeNow() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::chrono::nanoseconds SystemClock::continuousNow() const {
    return continuousTimeNow();
}

std::shared_ptr<Clock> SystemClock::shared() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

void ManualClock::advance(std::chrono::duration<double> amount) {
    double wall = wall_.load();
    // A failed exchange reloads `wall`, so the sum is recomputed and concurrent steps add up.
    while (!wall_.compare_exchange_weak(wall, wall + amount.count())) {
    }
    continuous_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(amount).count());
}

void ManualClock::shiftWallClock(double seconds) {
    double wall = wall_.load();
    while (!wall_.compare_exchange_weak(wall, wall + seconds)) {
    }
}

} // namespace quillmere
