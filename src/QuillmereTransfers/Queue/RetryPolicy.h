#pragma once

#include "QuillmereCore/Date.h"
#include "QuillmereTransfers/Job/TransferState.h"

#include <cstdint>
#include <set>

namespace quillmere {

// How long a failed job waits before it runs again. All values are seconds.
class RetryPolicy {
public:
    RetryPolicy() = delete;

    static constexpr double maximumWait = 60;

    // The wait after a failure by the job's consecutive failure count (already counting this failure):
    // 5, 5, 15, 30 for 0 to 3, then the maximum.
    static double retryDelay(std::uint64_t failures);
    // The shortened wait once the network is back, by the current failure count: 0, 0, 5, 10, then 20.
    static double expediteDelay(std::uint64_t failures);
    // Seconds from `now` until `date`, held within 0 ... maximumWait (also for a date in the past).
    static double wait(Date date, Date now);

    // The reasons that a returning network may have cured; missing credentials are not among them.
    static const std::set<RetryReason>& networkReasons();
};

} // namespace quillmere
