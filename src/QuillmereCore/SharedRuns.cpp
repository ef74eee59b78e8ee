/*
 * Tracks shared runs with growing counters: tickets above settled_ up to asked_ are still owed an
 * outcome. Starting a run notes the last ticket asked, and its end moves settled_ forward, with
 * failed ranges kept aside.
 */
#include "QuillmereCore/SharedRuns.h"

#include <algorithm>
#include <utility>

namespace quillmere {

std::optional<SharedRuns::Ticket> SharedRuns::start() {
    if (running_ || settled_ >= asked_) {
        return std::nullopt;
    }
    running_ = true;
    runThrough_ = asked_;
    return runThrough_;
}

void SharedRuns::succeeded(Ticket through) {
    running_ = false;
    // A run started for 3 that reports 5 when only 4 were asked settles 4.
    settled_ = std::max(settled_, std::min(std::max(through, runThrough_), asked_));
}

void SharedRuns::failed(std::exception_ptr error) {
    running_ = false;
    const Ticket last = asked_;
    if (last <= settled_) {
        return;
    }
    // A range ending at settled_ means no success came since. If 1 to 3 failed and 5 are now
    // asked, it becomes 1 to 5 and keeps the first error.
    if (!failures_.empty() && failures_.back().last == settled_) {
        failures_.back().last = last;
    } else {
        failures_.push_back(FailedTickets{settled_ + 1, last, std::move(error)});
    }
    settled_ = last;
}

bool SharedRuns::covered(Ticket ticket) const {
    // Failures are checked first because settled_ counts failed tickets too.
    for (const FailedTickets& failed : failures_) {
        if (ticket >= failed.first && ticket <= failed.last) {
            std::rethrow_exception(failed.error);
        }
    }
    return ticket <= settled_;
}

void SharedRuns::await(Ticket ticket, std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                       const Run& run) {
    while (!covered(ticket)) {
        const std::optional<Ticket> through = start();
        if (!through) {
            changed.wait(lock);
            continue;
        }
        lock.unlock();
        Ticket done = 0;
        std::exception_ptr error;
        try {
            done = run(*through);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error) {
            failed(std::move(error));
        } else {
            succeeded(done);
        }
        // Wakes everyone, since a waiter still uncovered must start the next run.
        changed.notify_all();
    }
}

} // namespace quillmere
