#pragma once

#include "QuillmereCore/Date.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace quillmere {

// Time as the engine sees it. `now` is the wall clock; `continuousNow` keeps counting while the machine
// sleeps (CLOCK_BOOTTIME), so deadlines measured on it survive a suspend. Injected so tests step time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
    virtual std::chrono::nanoseconds continuousNow() const = 0;
};

class SystemClock final : public Clock {
public:
    Date now() const override;
    std::chrono::nanoseconds continuousNow() const override;

    static std::shared_ptr<Clock> shared();
};

// Reads the continuous clock directly, for code that has no injected clock (deadline services).
std::chrono::nanoseconds continuousTimeNow();

// A clock that moves only when told to. Safe to read and step from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start = Date{700000000.0}, std::chrono::nanoseconds continuousStart = std::chrono::hours(1))
        : wall_(start.timeIntervalSinceReferenceDate), continuous_(continuousStart.count()) {}

    Date now() const override { return Date{wall_.load()}; }
    std::chrono::nanoseconds continuousNow() const override { return std::chrono::nanoseconds(continuous_.load()); }

    void setNow(Date date) { wall_.store(date.timeIntervalSinceReferenceDate); }
    // Moves both clocks forward by the same amount.
    void advance(std::chrono::duration<double> amount);
    // Moves only the wall clock (a user changing the time), forwards or back.
    void shiftWallClock(double seconds);

private:
    std::atomic<double> wall_;
    std::atomic<std::int64_t> continuous_;
};

} // namespace quillmere
