/*
 * Keeps count of the windows that show each connection instance and removes from the transfer
 * queue the instances nothing uses. Windows claim and release an instance by ID, and retireOrphans
 * reads those claims together with the queue's jobs. The deadlines it records carry over from one
 * pass to the next, so an instance goes once a pass finds it idle with its grace period run out.
 * Queue calls are awaited through onPool, and the model may be gone when one returns, so the
 * coroutines check that before touching members again.
 */
#include "QuillmereUI/AppModel/QuillmereModel.h"

#include <algorithm>
#include <unordered_set>

namespace quillmere {

QCoro::Task<> QuillmereModel::createInstance(ConnectionProfile profile, UUID id) {
    logger_.info("Opening connection window instance=" + id.uuidString() + " " + profile.logDescription());
    if (!coordinator_) {
        throw StartupDataError();
    }
    QPointer self(this);
    const auto coordinator = coordinator_;
    // Read before the profile is moved from: arguments of one call are evaluated in no fixed
    // order.
    const std::int64_t limit = profile.concurrencyLimit;
    const ConnectionInstance instance(id, std::move(profile), limit);
    co_await onPool([&] { coordinator->queue().addInstance(instance); });
    if (self) {
        co_await refresh();
    }
}

void QuillmereModel::claimWindow(const UUID& id) {
    // A missing entry starts at zero, so the first claim counts 1.
    const std::int64_t claims = ++windowClaims_[id];
    // Dropping the deadline means that an instance released later gets a full grace period again.
    retirementDeadlines_.erase(id);
    logger_.debug("Claimed connection window instance=" + id.uuidString() +
                  " claims=" + std::to_string(claims));
    saveWindowSessions();
    Q_EMIT windowClaimsChanged();
}

void QuillmereModel::releaseWindow(const UUID& id) {
    std::int64_t claims = 0;
    const auto found = windowClaims_.find(id);
    const bool claimed = found != windowClaims_.end();
    // Of two claims, one release leaves 1. The last release erases the entry instead of storing 0,
    // because retireOrphans tests for the entry's presence and not for its count.
    if (claimed && found->second > 1) {
        claims = --found->second;
    } else if (claimed) {
        windowClaims_.erase(found);
    }
    logger_.debug("Released connection window instance=" + id.uuidString() +
                  " claims=" + std::to_string(claims));
    saveWindowSessions();
    if (claimed) {
        Q_EMIT windowClaimsChanged();
    }
}

void QuillmereModel::requestReconnection(const UUID& instanceID) {
    Q_EMIT reconnectionRequested(instanceID);
}

std::int64_t QuillmereModel::openConnectionWindows() const {
    std::int64_t windows = 0;
    // Counts windows, not instances: claims of 2 and 1 give 3.
    for (const auto& [id, claims] : windowClaims_) {
        windows += claims;
    }
    return windows;
}

void QuillmereModel::addErrorPresenter(const UUID& token) {
    // Tokens stay unique and in order of arrival. The front one presents errors, so removing it
    // hands the role to the next in line.
    if (std::find(errorPresenters_.begin(), errorPresenters_.end(), token) != errorPresenters_.end()) {
        return;
    }
    errorPresenters_.push_back(token);
    Q_EMIT errorPresentersChanged();
}

void QuillmereModel::removeErrorPresenter(const UUID& token) {
    if (std::erase(errorPresenters_, token) > 0) {
        Q_EMIT errorPresentersChanged();
    }
}

bool QuillmereModel::presentsErrors(const UUID& token) const {
    return !errorPresenters_.empty() && errorPresenters_.front() == token;
}

QCoro::Task<> QuillmereModel::retireOrphans(std::chrono::nanoseconds now) {
    // Unclaimed instances first: with every instance shown by a window, the jobs need not be read at all.
    std::vector<UUID> unclaimed;
    for (const ConnectionInstance& instance : transfers_->instances) {
        if (!windowClaims_.contains(instance.id)) {
            unclaimed.push_back(instance.id);
        }
    }
    std::unordered_set<UUID> withJobs;
    if (!unclaimed.empty()) {
        const std::unordered_set<UUID> candidates(unclaimed.begin(), unclaimed.end());
        for (const TransferJob& job : transfers_->jobs) {
            if (candidates.contains(job.connectionInstanceID)) {
                withJobs.insert(job.connectionInstanceID);
            }
        }
    }
    std::unordered_map<UUID, std::chrono::nanoseconds> deadlines;
    std::vector<UUID> due;
    for (const UUID& id : unclaimed) {
        if (withJobs.contains(id)) {
            continue;
        }
        // The first pass that finds an instance idle sets its deadline; later passes keep it. With
        // a grace of 10 s, one first seen at 100 s stays at 109 s and is due at 110 s.
        const auto recorded = retirementDeadlines_.find(id);
        const std::chrono::nanoseconds deadline =
            recorded != retirementDeadlines_.end() ? recorded->second : now + retirementGrace;
        if (now >= deadline) {
            due.push_back(id);
        } else {
            deadlines.emplace(id, deadline);
        }
    }
    // Replacing the whole map forgets instances that gained a job, were claimed or have gone. Due
    // ones are left out too, so a refused removal begins a new grace period.
    retirementDeadlines_ = std::move(deadlines);
    if (due.empty()) {
        co_return;
    }

    // What the retired instances held: a secret that nothing else refers to goes with them.
    std::unordered_map<UUID, UUID> heldSecrets;
    // Copied before the first await, since the transfers may change while a removal is under way.
    for (const ConnectionInstance& instance : transfers_->instances) {
        heldSecrets.emplace(instance.id, instance.profile.credentialID);
    }
    std::set<UUID> released;
    QPointer self(this);
    const auto coordinator = coordinator_;
    for (const UUID& id : due) {
        // A window may have claimed it while an earlier removal was awaited.
        if (!coordinator || windowClaims_.contains(id)) {
            continue;
        }
        std::optional<std::string> refusal;
        try {
            co_await onPool([&] { coordinator->queue().removeInstance(id); });
        } catch (const std::exception& error) {
            refusal = diagnosticText(error);
        }
        if (!self) {
            co_return;
        }
        if (refusal) {
            logger_.debug("Kept connection instance=" + id.uuidString() + " during cleanup; " + *refusal);
        } else {
            logger_.notice("Retired unused connection instance=" + id.uuidString());
            if (const auto held = heldSecrets.find(id); held != heldSecrets.end()) {
                released.insert(held->second);
            }
        }
    }
    // Holds the credentials of instances whose removal succeeded; a refused one keeps its secret.
    if (!released.empty()) {
        co_await removeUnusedCredentials(std::move(released), std::nullopt);
    }
}

} // namespace quillmere
