#pragma once

#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/RemoteSession.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereTransfers/Download/SessionPlaces.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmere {

// The session a SessionPool hands to one attempt, around a session that was either kept from an earlier
// attempt of the same connection instance or made just now.
//
// Servers close connections that stay idle, so a kept session may be dead when it is taken: when its first
// request fails as a lost connection (disconnected, timed out, an answer that makes no sense), it is closed
// and replaced once, at once, by a new session from the connector, and the request is made again there. The
// attempt never sees that failure. Once any request has had an answer, failures are the attempt's own.
// Concurrent first requests share the one replacement.
class PooledSession final : public RemoteSession {
public:
    // Where a session goes back to: its connection instance and the pool's generation of it at the time.
    struct Origin {
        UUID instanceID;
        std::uint64_t generation = 0;
    };

    // `place`: the place the session holds at its server account while it is out; left when it closes or
    // goes back to the pool.
    PooledSession(std::shared_ptr<RemoteSession> session, bool kept, Origin origin, RemoteConnector connect,
                  ConnectionProfile profile, SessionPlaces::Place place = {});

    std::string canonicalPath(const std::string& path, std::stop_token stop = {}) override;
    std::vector<RemoteEntry> listDirectory(const std::string& path, std::stop_token stop = {}) override;
    RemoteFolderListing listFolder(const std::string& path, std::stop_token stop = {}) override;
    RemoteEntry attributes(const std::string& path, std::stop_token stop = {}) override;
    std::shared_ptr<RemoteReadableFile> openFile(const std::string& path, std::stop_token stop = {}) override;
    bool canRequest(const std::string& path) const override;
    bool supportsConcurrentRequests() const override;
    void abort() noexcept override;
    void close() noexcept override;

    const Origin& origin() const { return origin_; }
    const ConnectionProfile& profile() const { return profile_; }
    // The session behind this one now: the kept or new one, or its replacement.
    std::shared_ptr<RemoteSession> current() const;
    // The session is back in the pool: it no longer counts as out with an attempt.
    void leavePlace() noexcept;

private:
    template <class Call>
    auto request(const Call& call, const std::stop_token& stop)
        -> decltype(call(std::declval<RemoteSession&>()));
    // The session to repeat a failed first request on, or null when the failure stands.
    std::shared_ptr<RemoteSession> replacementAfter(std::uint64_t failedGeneration,
                                                    const std::stop_token& stop);
    void markAnswered();

    const Origin origin_;
    const RemoteConnector connect_;
    const ConnectionProfile profile_;

    mutable std::mutex mutex_;
    std::condition_variable_any replaced_;
    std::shared_ptr<RemoteSession> session_;
    std::uint64_t sessionGeneration_ = 0; // rises with the replacement
    bool answered_ = false;               // a request had an answer: the connection was alive
    bool replacing_ = false;
    bool aborted_ = false;
    SessionPlaces::Place place_;
};

} // namespace quillmere
