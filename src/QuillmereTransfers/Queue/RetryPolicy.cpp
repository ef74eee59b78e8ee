/*
 * Turns failure counts into waiting times by table lookup with a fixed value past the end, and
 * limits the wait until a date to the policy's maximum.
 */
#include "QuillmereTransfers/Queue/RetryPolicy.h"

#include <algorithm>
#include <array>

namespace quillmere {

namespace {

constexpr std::array<double, 4> retryDelays{5, 5, 15, 30};
constexpr std::array<double, 4> expediteDelays{0, 0, 5, 10};
constexpr double longestExpediteDelay = 20;

} // namespace

// The count already includes the latest failure: a first failure looks up index 1 and waits 5 s, a
// third waits 30 s, a fourth is past the table and waits 60 s.
double RetryPolicy::retryDelay(std::uint64_t failures) {
    return failures < retryDelays.size() ? retryDelays[failures] : maximumWait;
}

double RetryPolicy::expediteDelay(std::uint64_t failures) {
    return failures < expediteDelays.size() ? expediteDelays[failures] : longestExpediteDelay;
}

double RetryPolicy::wait(Date date, Date now) {
    const double seconds = date.secondsSince(now);
    // A date that is not a number waits the longest rather than not at all.
    if (seconds != seconds) {
        return maximumWait;
    }
    return std::max(0.0, std::min(seconds, maximumWait));
}

const std::set<RetryReason>& RetryPolicy::networkReasons() {
    static const std::set<RetryReason> reasons{RetryReason::connectionLost, RetryReason::connectionTimedOut,
                                               RetryReason::stalled, RetryReason::serverUnavailable};
    return reasons;
}

} // namespace quillmere
