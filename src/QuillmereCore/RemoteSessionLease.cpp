/*
 * Connects a session on demand and shares it between callers, while another thread may cut it off.
 * One mutex guards the session pointer and the aborted flag, and it is not held while connecting,
 * aborting or closing a session. The aborted flag is never cleared, whereas a lease that was only
 * closed can connect again.
 */
#include "QuillmereCore/RemoteSessionLease.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"

#include <utility>

namespace quillmere {

namespace {

void discard(const std::shared_ptr<RemoteSession>& session) noexcept {
    session->abort();
    session->close();
}

} // namespace

RemoteSessionLease::RemoteSessionLease(ConnectionProfile profile, RemoteConnector connector)
    : profile_(std::move(profile)), connector_(std::move(connector)) {}

std::shared_ptr<RemoteSession> RemoteSessionLease::session(std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        if (session_) {
            return session_;
        }
        if (aborted_) {
            throw CancellationError();
        }
    }
    // Runs without the lock so that abort() can get in meanwhile. Two callers may therefore
    // connect at once, and both the flag and the pointer must be looked at again afterwards.
    std::shared_ptr<RemoteSession> connected = connector_(profile_, stop);
    if (!connected) {
        throw RemoteError::disconnected();
    }
    std::shared_ptr<RemoteSession> held;
    bool aborted = false;
    {
        std::lock_guard lock(mutex_);
        aborted = aborted_;
        held = session_;
        if (!aborted && !held) {
            session_ = connected;
            return connected;
        }
    }
    discard(connected);
    if (aborted) {
        throw CancellationError();
    }
    // Another caller connected first; keep one session per lease.
    return held;
}

void RemoteSessionLease::abort() noexcept {
    std::shared_ptr<RemoteSession> current;
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        // The copy keeps the session alive once the lock is gone, even if close() takes it out
        // meanwhile. The lease still holds it, so a later close() can end it.
        current = session_;
    }
    if (current) {
        current->abort();
    }
}

void RemoteSessionLease::close() noexcept {
    std::shared_ptr<RemoteSession> current;
    {
        std::lock_guard lock(mutex_);
        current = std::move(session_);
        session_.reset();
    }
    if (current) {
        current->close();
    }
}

std::shared_ptr<RemoteSession> RemoteSessionLease::release() noexcept {
    std::lock_guard lock(mutex_);
    if (aborted_) {
        return nullptr;
    }
    return std::exchange(session_, nullptr);
}

bool RemoteSessionLease::isAborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
}

} // namespace quillmere
