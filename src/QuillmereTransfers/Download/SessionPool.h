#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/RemoteSession.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereTransfers/Download/SessionPlaces.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quillmere {

struct SessionPoolSettings {
    // A kept session unused for this long is closed.
    std::chrono::nanoseconds idleLimit = std::chrono::seconds(10);
    // Measures idle time on its continuous clock; the system's when null.
    std::shared_ptr<const Clock> clock;
};

// Sessions kept between the attempts of each connection instance, so that a queue of many small downloads
// does not connect, check the server's identity and log in once per job.
//
// A session whose attempt ended cleanly comes back here and is kept while its instance has fewer idle
// sessions than its limit; the instance's next attempt takes the most recently kept one instead of
// connecting. A session goes only to the instance it was made for, and only with the profile it was made
// with: identity was checked when it was made and never crosses instances. Kept sessions are closed after
// the idle limit, when their instance is retired or its profile changes, on a network change and when the
// pool goes. Sessions out with attempts at such a moment are closed when they come back.
//
// Sessions that failed, were cancelled or cut are never given back: the attempt closes them. A kept session
// that the server closed meanwhile is replaced at its first request (PooledSession).
//
// The pool counts the sessions that hold a place at each server account: those out with attempts, still
// logging in included (SessionPlaces), and those kept. A server that holds a user to a number of sessions
// refuses one more login while they are there; the next attempt takes a kept one, and one out comes back or
// closes when its attempt ends. A login refused so closes the account's sessions kept for other instances,
// whose places a working instance needs more than they need a login saved.
//
// Threads: any thread; the lock is never held while a session is made or closed. One thread of the pool
// closes sessions whose idle time has run out. Lock order: the pool's, then a PooledSession's, then the
// places'.
class SessionPool {
public:
    using Settings = SessionPoolSettings;
    using Instant = std::chrono::nanoseconds;

    explicit SessionPool(RemoteConnector connect, Settings settings = {});
    // Closes every kept session.
    ~SessionPool();
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // A session for an attempt of the instance with this profile: a kept one, else a new one from the
    // connector (whose failures pass through).
    std::shared_ptr<RemoteSession> take(const UUID& instanceID, const ConnectionProfile& profile,
                                        std::stop_token stop = {});
    // Back from an attempt that ended cleanly with it. Closed instead of kept when the instance already
    // keeps its limit of idle sessions or was retired, changed or disconnected since the session was taken.
    void giveBack(const std::shared_ptr<RemoteSession>& session);

    // How many sessions the instance may keep idle: its limit of concurrent transfers. Fewer are kept at
    // once when it falls.
    void setLimit(const UUID& instanceID, std::int64_t limit);
    // The instance is gone or its profile changed: its kept sessions are closed, and those out now are
    // closed when they come back.
    void retire(const UUID& instanceID);
    // The same for every instance (a network change, shut-down).
    void closeAll();

    std::size_t idleCount(const UUID& instanceID) const;
    // How many sessions of the pool hold a place at the server account of `profile` now, of any instance:
    // out with attempts, being made for one, or kept.
    std::size_t sessionsHeld(const ConnectionProfile& profile) const;

private:
    struct Idle {
        std::shared_ptr<RemoteSession> session;
        ConnectionProfile profile;
        Instant since{};
    };
    struct Instance {
        std::vector<Idle> idle; // the most recently kept last
        std::int64_t limit = ConnectionProfile::concurrencyLimitRange.upperBound;
        std::uint64_t generation = 0;
    };

    // Takes out the kept sessions of `instance` beyond `keep`; the caller holds the lock and closes them.
    static void trim(Instance& instance, std::size_t keep,
                     std::vector<std::shared_ptr<RemoteSession>>& closing);
    // A new session for an attempt of the instance; a login refused for the server's limit first closes
    // the account's sessions kept for other instances.
    std::shared_ptr<RemoteSession> connect(const UUID& instanceID, const ConnectionProfile& profile,
                                           std::stop_token stop);
    void closeExpired(std::stop_token stop);

    const RemoteConnector connect_;
    const Settings settings_;
    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<SessionPlaces> places_ = SessionPlaces::make();

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::unordered_map<UUID, Instance> instances_;
    std::jthread closer_; // last: it uses everything above
};

} // namespace quillmere
