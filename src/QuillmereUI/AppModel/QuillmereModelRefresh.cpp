/*
 * Gathers connection and transfer state on a pool, publishes it in the model and settles promise
 * waits from the result. Refreshes can overlap, because the refresh loop and a background
 * syncNow() both run them, so each takes a generation number and an overtaken one does not publish
 * its snapshot. The model may be destroyed during any wait, which is why self is tested after a
 * co_await before members are used again.
 */
#include "QuillmereUI/AppModel/QuillmereModel.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

namespace quillmere {

namespace {

// A rate, and the time left computed from it, are only shown while bytes keep arriving as often as they did.
std::unordered_map<UUID, TransferActivity>
withCurrentRates(std::unordered_map<UUID, TransferActivity> activity, std::chrono::nanoseconds asOf) {
    for (auto& [id, entry] : activity) {
        // Slow reporters get a longer grace period. If rateLifetime were 5 s and stallReports 3,
        // reports 4 s apart would give max(5, 12) = 12 s, and reports 1 s apart would give 5 s. An
        // age equal to the lifetime still counts as current.
        const std::chrono::nanoseconds lifetime = std::max<std::chrono::nanoseconds>(
            QuillmereModel::rateLifetime, entry.reportInterval * QuillmereModel::stallReports);
        if (asOf - entry.grewAt > lifetime) {
            entry.bytesPerSecond = 0;
            entry.secondsRemaining.reset();
        }
    }
    return activity;
}

} // namespace

// Tells whether a refresh may still publish, and records its generation as the newest seen. If
// generation 3 has claimed, generation 2 gets false and the mark stays at 3. Equality passes
// because one refresh claims twice, first for profiles and then for transfers.
bool QuillmereModel::claimPublication(std::int64_t generation) {
    const std::int64_t before = publishedGeneration_;
    publishedGeneration_ = std::max(publishedGeneration_, generation);
    return generation >= before;
}

QCoro::Task<> QuillmereModel::refresh() {
    QPointer self(this);
    const std::int64_t generation = ++refreshGeneration_;
    if (connections_) {
        // The pool work uses this local copy, not the member, since the model may go away while it
        // runs.
        const auto store = connections_;
        ConnectionsViewState state = co_await onPool([&] { return store->viewState(); });
        if (!self) {
            co_return;
        }
        // Compared with what was last applied, not last published, so a profile whose update
        // failed is picked up again.
        std::vector<ConnectionProfile> changed;
        for (const ConnectionProfile& profile : state.profiles) {
            const auto applied = appliedProfiles_.find(profile.id);
            if (applied == appliedProfiles_.end() || applied->second != profile) {
                changed.push_back(profile);
            }
        }
        if (claimPublication(generation)) {
            publishProfiles(std::move(state.profiles), state.deletedProfileIDs);
            setSyncStatus(std::move(state.syncStatus));
            setSyncError(std::move(state.syncError));
        }
        co_await applyProfiles(std::move(changed));
        if (!self) {
            co_return;
        }
    }

    // Taken before the snapshot is gathered, so a waiter registered during the gathering is never
    // older than this time and its missing job is not read as cancelled.
    const std::chrono::nanoseconds asOf = clock_->continuousNow();
    if (!coordinator_) {
        co_return;
    }
    const auto coordinator = coordinator_;
    TransferViewState state = co_await onPool([&] { return coordinator->viewState(); });
    if (!self) {
        co_return;
    }
    if (claimPublication(generation)) {
        publishTransferState(std::move(state), asOf);
    }
    // Uses the time of the snapshot actually published, which is another refresh's when this one
    // was overtaken. Passing asOf could cancel a waiter whose job is too new for that snapshot.
    resolvePromiseWaiters(publishedAsOf_);
    co_await retireOrphans(asOf);
    if (self) {
        saveWindowSessions();
    }
}

// Hands each changed profile to the running connection instances of it. A failure shows once per distinct
// message and is tried again by the next refresh, since the profile is recorded only once applied.
QCoro::Task<> QuillmereModel::applyProfiles(std::vector<ConnectionProfile> changed) {
    QPointer self(this);
    const auto coordinator = coordinator_;
    bool failed = false;
    for (const ConnectionProfile& profile : changed) {
        if (!coordinator) {
            // With no coordinator there is no running connection to update, so the profile counts
            // as applied at once.
            appliedProfiles_.insert_or_assign(profile.id, profile);
            continue;
        }
        std::optional<std::string> failure;
        try {
            co_await onPool([&] { coordinator->queue().updateProfile(profile); });
        } catch (const std::exception& error) {
            failure = std::string("Could not update a running connection: ") + error.what();
        }
        if (!self) {
            co_return;
        }
        if (!failure) {
            appliedProfiles_.insert_or_assign(profile.id, profile);
            continue;
        }
        failed = true;
        if (failure != lastProfileError_) {
            setErrorMessage(failure);
        }
        lastProfileError_ = std::move(failure);
    }
    // A pass without failures forgets the message, so the same failure is shown again if it
    // returns later.
    if (!failed) {
        lastProfileError_.reset();
    }
}

void QuillmereModel::publishTransferState(TransferViewState state, std::chrono::nanoseconds asOf) {
    setTransfers(std::move(state.queue));
    setActivity(withCurrentRates(std::move(state.activity), asOf));
    publishedAsOf_ = asOf;
    // A repeated error shows once: a dismissed alert stays dismissed until the error clears and comes back.
    if (state.error && state.error != lastCoordinatorError_) {
        setErrorMessage(state.error);
    }
    lastCoordinatorError_ = std::move(state.error);
}

std::chrono::nanoseconds QuillmereModel::refreshInterval() const {
    return hasOutstandingWork() ? std::chrono::nanoseconds(busyRefreshInterval)
                                : std::chrono::nanoseconds(idleRefreshInterval);
}

bool QuillmereModel::hasOutstandingWork() const {
    // An open promise wait counts as work even if its job is not published yet, so the shorter
    // busy or idle choice follows the wait as well as the jobs.
    return !promiseWaiters_.empty() || std::ranges::any_of(transfers_->jobs, [](const TransferJob& job) {
        return job.state.isOutstanding();
    });
}

QCoro::Task<> QuillmereModel::syncNow() {
    QPointer self(this);
    if (connections_) {
        const auto store = connections_;
        co_await onPool([&] { store->syncNow(); });
        if (!self) {
            co_return;
        }
    }
    co_await refresh();
}

// Looks a job up through an index built on first use, or returns null if it is not published. The
// pointer leads into the published snapshot, so do not keep it across a wait. For duplicate IDs
// try_emplace keeps the first: A, B, A maps A to position 0.
const TransferJob* QuillmereModel::publishedJob(const UUID& jobID) const {
    if (!jobIndex_) {
        jobIndex_.emplace();
        jobIndex_->reserve(transfers_->jobs.size());
        for (std::size_t index = 0; index < transfers_->jobs.size(); ++index) {
            jobIndex_->try_emplace(transfers_->jobs[index].id, index);
        }
    }
    const auto found = jobIndex_->find(jobID);
    return found == jobIndex_->end() ? nullptr : &transfers_->jobs[found->second];
}

// Translates a job's published state into the answer for its waiter; nullopt means keep waiting.
// missingIsCancelled may be true only if the snapshot is newer than the wait.
std::optional<PromiseOutcome> QuillmereModel::promiseOutcome(const UUID& jobID,
                                                             bool missingIsCancelled) const {
    using Case = TransferState::Case;
    const TransferJob* job = publishedJob(jobID);
    if (job == nullptr) {
        return missingIsCancelled ? std::optional<PromiseOutcome>(UserCancelledError()) : std::nullopt;
    }
    switch (job->state.stateCase()) {
    case Case::completed:
        return PromiseOutcome(*job->state.completedDestination());
    case Case::paused:
    case Case::pausing:
    case Case::removing:
        return PromiseOutcome(UserCancelledError());
    case Case::needsAttention:
        return PromiseOutcome(PromiseError::stopped(job->destination.preferredFileName));
    case Case::queued:
    case Case::transferring:
    case Case::waitingToRetry:
        return std::nullopt;
    }
    return std::nullopt;
}

void QuillmereModel::resolvePromiseWaiters(std::chrono::nanoseconds publishedAsOf) {
    if (promiseWaiters_.empty()) {
        return;
    }
    // Every outcome is decided before any waiter is resumed.
    std::vector<std::pair<UUID, PromiseOutcome>> decided;
    for (const auto& [token, waiter] : promiseWaiters_) {
        // A waiter registered after the snapshot was gathered may wait for a job the snapshot cannot hold
        // yet.
        if (auto outcome = promiseOutcome(waiter.jobID, waiter.since < publishedAsOf)) {
            decided.emplace_back(token, std::move(*outcome));
        }
    }
    bool removed = false;
    for (const auto& [token, outcome] : decided) {
        // Resuming an earlier waiter may run code that changes the map, so each entry is looked up
        // again by token and skipped if already gone.
        auto waiter = promiseWaiters_.extract(token);
        if (waiter) {
            resumeWith(*waiter.mapped().continuation, outcome);
            removed = true;
        }
    }
    // One change for all of them, once every one is gone.
    if (removed) {
        Q_EMIT promiseWaitersChanged();
    }
}

} // namespace quillmere
