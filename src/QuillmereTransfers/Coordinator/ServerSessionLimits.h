#pragma once

#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereTransfers/Queue/TransferQueue.h"

#include <chrono>
#include <cstddef>
#include <vector>

namespace quillmere {

// How many downloads at once each server account takes, as learned from the server itself: a login it
// refused for its limit of sessions per user while `sessions` of ours to that account were working says
// that no more than those fit beside whatever else holds a place there (a connection window's browsing, the
// user's other programs). The scheduler then runs no more of that account's downloads at once, and each
// further one starts in the place an ended one leaves.
//
// A lesson holds for `hold` after the last refusal that taught or confirmed it; after that the account's
// downloads try for their instances' limits again, since a place freed meanwhile (a window closed) shows
// only to a try, and a try that finds no place only waits again. A refusal while fewer sessions are working
// lowers the limit at once.
//
// Not thread-safe: the coordinator keeps it under its lock.
class ServerSessionLimits {
public:
    using Instant = std::chrono::nanoseconds; // on the coordinator's continuous time line

    static constexpr std::chrono::seconds hold{60};

    // A login to the account of `profile` was refused while `sessions` (at least 1) of ours were working.
    void learn(const ConnectionProfile& profile, std::size_t sessions, Instant now);
    // The limits in force at `now`; lessons whose hold has passed are forgotten.
    std::vector<TransferQueue::AccountLimit> inForce(Instant now);

private:
    struct Lesson {
        ConnectionProfile profile;
        std::size_t sessions = 0;
        Instant until{};
    };
    std::vector<Lesson> lessons_;
};

} // namespace quillmere
