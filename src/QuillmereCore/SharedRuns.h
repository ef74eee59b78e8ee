#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace quillmere {

// Lets any number of callers share the runs of one operation that makes their changes count, such as a sync
// that makes writes durable or a refresh that shows them. A caller asks once its change is made and gets a
// ticket; a run covers every ticket asked before it started, so the callers that ask while a run is under
// way share the one that follows it. Runs never overlap.
//
// A run that fails fails every ticket asked before it ended, and no later run covers them: after a failed
// sync the system may have dropped what that sync was to write, and with it any change made before the
// failure, also those made while the sync ran, whose callers asked too late to be in its run. A later
// success proves nothing about them. Their callers make their changes again, as new changes with new
// tickets, or fail.
//
// Holds no lock: its owner guards it with one of its own (or keeps it to one thread) and hands that lock to
// await().
class SharedRuns {
public:
    using Ticket = std::uint64_t;

    // The ticket of a change made just now.
    Ticket ask() { return ++asked_; }
    Ticket asked() const { return asked_; }
    bool running() const { return running_; }

    // Starts a run for every ticket asked so far and returns the last of them; nullopt, starting nothing,
    // while a run is under way or when no ticket is owed.
    std::optional<Ticket> start();
    // The run under way ended; it covered every ticket up to `through`, at least those it started for (a run
    // may take in changes made after it started).
    void succeeded(Ticket through);
    // The run under way failed with `error`: every ticket asked so far fails with it.
    void failed(std::exception_ptr error);
    // Whether a run has covered `ticket`; throws the failure of the run that was to cover it.
    bool covered(Ticket ticket) const;

    // Runs the operation on another thread's behalf, or waits for the run that covers `ticket`, on the
    // threads of many callers. `lock` holds the owner's mutex, which guards this object, on entry and on
    // return; `changed` is notified at the end of every run. Whenever `ticket` is owed and no run is under
    // way, this caller runs `run` with the lock released: it gets the last ticket the run is for, returns
    // the last it covered (at least that one) and throws when it fails. Returns once `ticket` is covered;
    // throws the failure of the run that was to cover it.
    using Run = std::function<Ticket(Ticket through)>;
    void await(Ticket ticket, std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
               const Run& run);

private:
    struct FailedTickets {
        Ticket first;
        Ticket last;
        std::exception_ptr error;
    };

    Ticket asked_ = 0;
    Ticket settled_ = 0; // every ticket up to this one is covered or failed
    Ticket runThrough_ = 0;
    bool running_ = false;
    // Each failure adds one range, or widens the last one when no success came between them: the list
    // stays as short as the failures that a success followed.
    std::vector<FailedTickets> failures_;
};

} // namespace quillmere
