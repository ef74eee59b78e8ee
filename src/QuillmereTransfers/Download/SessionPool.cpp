/*
 * Keeps idle sessions for each connection instance and hands them out again, so that an attempt
 * can skip connecting. take() picks a kept session or connects a new one, and wraps either in a
 * PooledSession with the instance's generation and a place; giveBack() keeps it only if that
 * generation still stands and the limit has room. retire() and closeAll() raise the generation,
 * and the closer thread removes sessions past the idle limit. Sessions to be closed are collected
 * under mutex_ and closed after it is released.
 */
#include "QuillmereTransfers/Download/SessionPool.h"

#include "QuillmereCore/RemoteError.h"
#include "QuillmereTransfers/Download/PooledSession.h"

#include <algorithm>
#include <optional>

namespace quillmere {
namespace {

// The closer looks again at least this often, so that a clock that tests step is followed.
constexpr std::chrono::seconds closerPeriod{1};

void closeAllOf(const std::vector<std::shared_ptr<RemoteSession>>& sessions) noexcept {
    for (const auto& session : sessions) {
        session->close();
    }
}

} // namespace

SessionPool::SessionPool(RemoteConnector connect, Settings settings)
    : connect_(std::move(connect)), settings_(std::move(settings)),
      clock_(settings_.clock ? settings_.clock : SystemClock::shared()),
      closer_([this](std::stop_token stop) { closeExpired(std::move(stop)); }) {}

SessionPool::~SessionPool() {
    // The stop request also ends the closer's waits, which take its token. Joining before
    // closeAll() means the closer no longer touches the instances while they are emptied.
    closer_.request_stop();
    closer_.join();
    closeAll();
}

std::shared_ptr<RemoteSession> SessionPool::take(const UUID& instanceID, const ConnectionProfile& profile,
                                                 std::stop_token stop) {
    std::shared_ptr<RemoteSession> kept;
    std::vector<std::shared_ptr<RemoteSession>> closing;
    PooledSession::Origin origin{instanceID, 0};
    SessionPlaces::Place place;
    {
        std::lock_guard lock(mutex_);
        // Taken before the login, which is what takes it at the server, and with the lock that keeps the
        // kept sessions, so that a session taken out of them is counted all along; a failed login leaves
        // it as it unwinds.
        place = places_->take(profile);
        // An instance not seen before is created here, with the default limit and generation 0.
        // The generation is read under the same lock as the kept sessions, so a retire() after
        // this point makes the two differ at giveBack().
        Instance& instance = instances_[instanceID];
        origin.generation = instance.generation;
        const Instant expired = clock_->continuousNow() - settings_.idleLimit;
        // Goes from the most recently kept backwards and stops at the first session that fits;
        // those passed over for another profile or for their age are closed. With a limit of 10 s,
        // one kept 9.9 s ago is reused and one kept exactly 10 s ago is not, which agrees with the
        // closer.
        while (!instance.idle.empty() && !kept) {
            Idle idle = std::move(instance.idle.back());
            instance.idle.pop_back();
            if (idle.profile == profile && idle.since > expired) {
                kept = std::move(idle.session);
            } else {
                closing.push_back(std::move(idle.session));
            }
        }
    }
    closeAllOf(closing);
    if (kept) {
        return std::make_shared<PooledSession>(std::move(kept), true, origin, connect_, profile,
                                               std::move(place));
    }
    return std::make_shared<PooledSession>(connect(instanceID, profile, std::move(stop)), false, origin,
                                           connect_, profile, std::move(place));
}

std::shared_ptr<RemoteSession> SessionPool::connect(const UUID& instanceID, const ConnectionProfile& profile,
                                                    std::stop_token stop) {
    std::shared_ptr<RemoteSession> made;
    try {
        made = connect_(profile, std::move(stop));
    } catch (const RemoteError& error) {
        // Other failures say nothing about the server's limit, so they cost no kept session. Even
        // after closing some, the refusal is thrown on: this login is not tried again here.
        if (error.errorCase() != RemoteError::Case::tooManyConnections) {
            throw;
        }
        std::vector<std::shared_ptr<RemoteSession>> closing;
        {
            std::lock_guard lock(mutex_);
            for (auto& [otherID, other] : instances_) {
                // take() has just found no usable session of this instance, so one kept for it
                // since then is left for its next attempt.
                if (otherID == instanceID) {
                    continue;
                }
                std::erase_if(other.idle, [&](Idle& idle) {
                    if (!idle.profile.hasSameServer(profile)) {
                        return false;
                    }
                    closing.push_back(std::move(idle.session));
                    return true;
                });
            }
        }
        closeAllOf(closing);
        throw;
    }
    // A connector that returns null counts as a lost connection, so that no PooledSession is made
    // around nothing.
    if (!made) {
        throw RemoteError::disconnected();
    }
    return made;
}

void SessionPool::giveBack(const std::shared_ptr<RemoteSession>& session) {
    // A session that is not a PooledSession carries no origin to file it under, so it is only
    // closed.
    const auto pooled = std::dynamic_pointer_cast<PooledSession>(session);
    if (!pooled) {
        session->close();
        return;
    }
    // The session starts out marked for closing and is moved to the idle list only if both checks
    // below pass.
    std::vector<std::shared_ptr<RemoteSession>> closing{pooled->current()};
    {
        std::lock_guard lock(mutex_);
        Instance& instance = instances_[pooled->origin().instanceID];
        // A differing generation means that the instance was retired or everything was closed
        // while the session was out. The size is compared as signed, so a limit of zero or below
        // keeps nothing.
        if (instance.generation == pooled->origin().generation &&
            static_cast<std::int64_t>(instance.idle.size()) < instance.limit) {
            instance.idle.push_back(
                Idle{std::move(closing.front()), pooled->profile(), clock_->continuousNow()});
            // Moving the session out left a null pointer here, which closeAllOf() would
            // dereference.
            closing.clear();
            // Wakes the closer, which sleeps without a time limit while no session is idle.
            changed_.notify_all();
            // Counted as kept from now on.
            pooled->leavePlace();
        }
    }
    closeAllOf(closing);
    // A session closed instead holds its place until it is gone.
    pooled->leavePlace();
}

void SessionPool::setLimit(const UUID& instanceID, std::int64_t limit) {
    std::vector<std::shared_ptr<RemoteSession>> closing;
    {
        std::lock_guard lock(mutex_);
        Instance& instance = instances_[instanceID];
        instance.limit = limit;
        // A negative limit is raised to 0 first, since the cast would turn it into a huge count
        // and trim nothing.
        trim(instance, static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)), closing);
    }
    closeAllOf(closing);
}

void SessionPool::retire(const UUID& instanceID) {
    std::vector<std::shared_ptr<RemoteSession>> closing;
    {
        std::lock_guard lock(mutex_);
        const auto entry = instances_.find(instanceID);
        // take() creates the entry and nothing erases it, so an unknown instance has neither kept
        // sessions nor any out.
        if (entry == instances_.end()) {
            return;
        }
        trim(entry->second, 0, closing);
        // The entry stays in the map: a fresh one would start at generation 0 again and could
        // match a session taken before.
        ++entry->second.generation;
    }
    closeAllOf(closing);
}

void SessionPool::closeAll() {
    std::vector<std::shared_ptr<RemoteSession>> closing;
    {
        std::lock_guard lock(mutex_);
        for (auto& [instanceID, instance] : instances_) {
            trim(instance, 0, closing);
            ++instance.generation;
        }
    }
    closeAllOf(closing);
}

std::size_t SessionPool::idleCount(const UUID& instanceID) const {
    std::lock_guard lock(mutex_);
    const auto entry = instances_.find(instanceID);
    return entry == instances_.end() ? 0 : entry->second.idle.size();
}

std::size_t SessionPool::sessionsHeld(const ConnectionProfile& profile) const {
    // Under the lock that moves sessions between the kept ones and those out, so that none is missed.
    std::lock_guard lock(mutex_);
    // Adds the two kinds: with 2 sessions out and 3 idle at the account, the result is 5. A kept
    // session has left its place, so it is not counted twice.
    std::size_t held = places_->held(profile);
    for (const auto& [instanceID, instance] : instances_) {
        held += static_cast<std::size_t>(
            std::count_if(instance.idle.begin(), instance.idle.end(),
                          [&](const Idle& idle) { return idle.profile.hasSameServer(profile); }));
    }
    return held;
}

void SessionPool::trim(Instance& instance, std::size_t keep,
                       std::vector<std::shared_ptr<RemoteSession>>& closing) {
    // The oldest go first: the most recently used connection is the likeliest to be alive.
    while (instance.idle.size() > keep) {
        closing.push_back(std::move(instance.idle.front().session));
        instance.idle.erase(instance.idle.begin());
    }
}

void SessionPool::closeExpired(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::vector<std::shared_ptr<RemoteSession>> closing;
        {
            std::unique_lock lock(mutex_);
            const Instant now = clock_->continuousNow();
            std::optional<Instant> next;
            for (auto& [instanceID, instance] : instances_) {
                std::erase_if(instance.idle, [&](Idle& idle) {
                    if (now - idle.since >= settings_.idleLimit) {
                        closing.push_back(std::move(idle.session));
                        return true;
                    }
                    // Ends up as the earliest time among the sessions that stay, which is the next
                    // to run out.
                    next = std::min(next.value_or(idle.since), idle.since);
                    return false;
                });
            }
            // When something has expired, the wait is skipped, so that it is closed at once with
            // the lock released; the next round looks again.
            if (closing.empty()) {
                if (next) {
                    // With a limit of 10 s and the oldest session kept 9.4 s ago, this waits 0.6
                    // s; at 3 s of age it waits the full period of 1 s instead of 7.
                    const auto wait = std::clamp<std::chrono::nanoseconds>(
                        *next + settings_.idleLimit - now, std::chrono::nanoseconds(0), closerPeriod);
                    // The predicate is never true, so a notification does not shorten this wait;
                    // only the time or a stop request ends it.
                    changed_.wait_for(lock, stop, wait, [] { return false; });
                } else {
                    changed_.wait(lock, stop, [this] {
                        return std::any_of(instances_.begin(), instances_.end(),
                                           [](const auto& entry) { return !entry.second.idle.empty(); });
                    });
                }
            }
        }
        closeAllOf(closing);
    }
}

} // namespace quillmere
