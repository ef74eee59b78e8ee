#pragma once

#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/RemoteSession.h"

#include <memory>
#include <mutex>
#include <stop_token>

namespace quillmere {

// Holds the one session of a download attempt: connects on first use, hands out the same session after,
// and lets a cancellation cut it from any thread, also while it is still connecting.
class RemoteSessionLease {
public:
    RemoteSessionLease(ConnectionProfile profile, RemoteConnector connector);
    RemoteSessionLease(const RemoteSessionLease&) = delete;
    RemoteSessionLease& operator=(const RemoteSessionLease&) = delete;

    // The held session, or a new one from the connector. Connector failures pass through. Throws
    // CancellationError when the lease is aborted before or while connecting; a session that arrives after
    // the abort is aborted and closed, never handed out.
    std::shared_ptr<RemoteSession> session(std::stop_token stop = {});

    // Marks the lease aborted and aborts the held session. Returns at once; any thread.
    void abort() noexcept;
    // Takes the held session out and closes it; the lease then holds none.
    void close() noexcept;
    // Takes the held session out without closing it, for keeping; null when none is held or the lease was
    // aborted (an aborted session is only closed).
    std::shared_ptr<RemoteSession> release() noexcept;

    bool isAborted() const;
    const ConnectionProfile& profile() const { return profile_; }

private:
    const ConnectionProfile profile_;
    const RemoteConnector connector_;
    mutable std::mutex mutex_;
    std::shared_ptr<RemoteSession> session_;
    bool aborted_ = false;
};

} // namespace quillmere
