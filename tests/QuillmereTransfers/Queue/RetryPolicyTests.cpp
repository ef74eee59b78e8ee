/*
 * Pins the numbers of the retry policy: delays by failure count, the bounds of a wait, and the
 * reasons that count as network trouble.
 */
#include "QuillmereTransfers/Queue/RetryPolicy.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// From the fourth failure on the delays stay at 60 and 20 seconds, and even the largest count must
// not overflow.
TEST(RetryPolicy, DelaysByFailureCount) {
    const std::tuple<std::uint64_t, double, double> cases[] = {
        {0, 5, 0}, {1, 5, 0}, {2, 15, 5}, {3, 30, 10}, {4, 60, 20}, {1000, 60, 20}, {UINT64_MAX, 60, 20},
    };
    for (const auto& [failures, retry, expedite] : cases) {
        EXPECT_EQ(RetryPolicy::retryDelay(failures), retry) << failures;
        EXPECT_EQ(RetryPolicy::expediteDelay(failures), expedite) << failures;
    }
}

// A past date gives 0. NaN fails every comparison, so it needs its own answer, the full minute.
TEST(RetryPolicy, WaitIsHeldBetweenZeroAndOneMinute) {
    const Date now{1000};
    EXPECT_EQ(RetryPolicy::wait(now.addingSeconds(-10), now), 0);
    EXPECT_EQ(RetryPolicy::wait(now.addingSeconds(7200), now), 60);
    EXPECT_DOUBLE_EQ(RetryPolicy::wait(now.addingSeconds(30), now), 30);
    EXPECT_EQ(RetryPolicy::wait(Date{std::nan("")}, now), 60);
}

TEST(RetryPolicy, NetworkReasonsLeaveOutMissingCredentials) {
    EXPECT_EQ(RetryPolicy::networkReasons(),
              (std::set<RetryReason>{RetryReason::connectionLost, RetryReason::connectionTimedOut,
                                     RetryReason::stalled, RetryReason::serverUnavailable}));
}

} // namespace
} // namespace quillmere
