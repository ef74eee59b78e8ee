#pragma once

#include <cstdint>

namespace quillmere {

// A transfer rate that follows real changes without jumping at every sample: at first the average of all
// measured time, later an exponential average with a 10-second time constant. Only time inside samples
// counts, so gaps between them do not dilute the rate.
struct SmoothedRate {
    static constexpr double timeConstantSeconds = 10;

    // Total seconds of all samples so far.
    double measured = 0;
    double bytesPerSecond = 0;

    // Adds `bytes` transferred over `seconds`; an interval that is not finite and positive changes nothing.
    void update(std::uint64_t bytes, double seconds);

    friend bool operator==(const SmoothedRate&, const SmoothedRate&) = default;
};

} // namespace quillmere
