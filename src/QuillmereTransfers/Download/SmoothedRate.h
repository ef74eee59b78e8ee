#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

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

// The rate a person is shown: the bytes of one attempt's recent reports over the time they span. It starts
// at the first report whose count grew: the interval before it ends whenever the disk first finished a
// flush, so its bytes and its time have little to do with each other (a stick may take in hundreds of
// megabytes before its first flush ends). No rate until the reports span `minimumSpan`: a first figure
// taken over a fraction of a second is mostly the chance of when reports came. Once the count lags the
// real transfer by at most L bytes, the rate is within L / minimumSpan of the real one.
class RateWindow {
public:
    static constexpr std::chrono::seconds minimumSpan{3};
    // Older reports fall out, so that the rate follows real changes.
    static constexpr std::chrono::seconds span{10};

    // A report of `bytes` durable at `at`; true when the interval since the previous report counts towards
    // a rate (the count had grown before it).
    bool add(std::uint64_t bytes, std::chrono::nanoseconds at);
    std::optional<double> bytesPerSecond() const;
    // The mean time between the reports in the window: on a slow line, where each report waits for a whole
    // piece of data, a silence that long is no stall.
    std::chrono::nanoseconds reportInterval() const;

private:
    std::optional<std::uint64_t> startBytes_;
    // From the first report past startBytes_, oldest first.
    std::deque<std::pair<std::uint64_t, std::chrono::nanoseconds>> samples_;
};

} // namespace quillmere
