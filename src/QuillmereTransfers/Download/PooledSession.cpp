/*
 * Forwards requests to an inner session and, when one fails as a lost connection before any was
 * answered, repeats it on a replacement. request() runs the call, and replacementAfter() decides
 * whether the failure stands or a new session is connected. The mutex guards the session, its
 * generation and the flags, but is not held during calls to a session or the connector, so abort()
 * can get through while a request is blocked.
 */
#include "QuillmereTransfers/Download/PooledSession.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"

namespace quillmere {
namespace {

bool isLostConnection(const RemoteError& error) {
    using Case = RemoteError::Case;
    const Case failure = error.errorCase();
    return failure == Case::disconnected || failure == Case::timedOut || failure == Case::invalidResponse;
}

void discard(const std::shared_ptr<RemoteSession>& session) noexcept {
    session->abort();
    session->close();
}

} // namespace

PooledSession::PooledSession(std::shared_ptr<RemoteSession> session, bool kept, Origin origin,
                             RemoteConnector connect, ConnectionProfile profile, SessionPlaces::Place place)
    : origin_(origin), connect_(std::move(connect)), profile_(std::move(profile)),
      session_(std::move(session)),
      // A session made just now has nothing to prove: its failures are real.
      answered_(!kept), place_(std::move(place)) {}

template <class Call>
auto PooledSession::request(const Call& call, const std::stop_token& stop)
    -> decltype(call(std::declval<RemoteSession&>())) {
    std::shared_ptr<RemoteSession> session;
    std::uint64_t generation = 0;
    {
        // Session and generation are read together, so that a failure can later be matched to the
        // session it came from.
        std::lock_guard lock(mutex_);
        session = session_;
        generation = sessionGeneration_;
    }
    try {
        auto result = call(*session);
        markAnswered();
        return result;
    } catch (const RemoteError& error) {
        if (!isLostConnection(error)) {
            // An error such as a denied permission is still an answer: it proves the connection
            // alive and rules out a later replacement.
            markAnswered();
            throw;
        }
        const std::shared_ptr<RemoteSession> replacement = replacementAfter(generation, stop);
        if (!replacement) {
            throw;
        }
        // A failure of the repeated call goes straight to the caller; there is no third try.
        auto result = call(*replacement);
        markAnswered();
        return result;
    }
}

std::shared_ptr<RemoteSession> PooledSession::replacementAfter(std::uint64_t failedGeneration,
                                                               const std::stop_token& stop) {
    std::shared_ptr<RemoteSession> dead;
    {
        std::unique_lock lock(mutex_);
        // The wait also ends on a stop request, with a replacement perhaps still under way, so the
        // stop is checked again before anything else.
        replaced_.wait(lock, stop, [this] { return !replacing_; });
        if (stop.stop_requested() || aborted_ || answered_) {
            return nullptr;
        }
        if (sessionGeneration_ != failedGeneration) {
            return session_; // another first request replaced it already
        }
        if (sessionGeneration_ != 0) {
            return nullptr; // the replacement failed too: once is all
        }
        // Makes other failed requests wait above while this thread connects without the lock.
        replacing_ = true;
        dead = session_;
    }
    discard(dead);
    std::shared_ptr<RemoteSession> fresh;
    try {
        fresh = connect_(profile_, stop);
        if (!fresh) {
            // A connector that returns null counts as a failed connection, so session_ is not
            // replaced by null.
            throw RemoteError::disconnected();
        }
    } catch (...) {
        // Waiting requests must be woken on failure too, or they would wait until stopped. The
        // caller gets the connector's error, not that of the first request.
        std::lock_guard lock(mutex_);
        replacing_ = false;
        replaced_.notify_all();
        throw;
    }
    bool aborted = false;
    {
        std::lock_guard lock(mutex_);
        replacing_ = false;
        // An abort() during the connecting reached only the old session, so the new one must not
        // be installed; it is discarded below and the request ends as cancelled.
        aborted = aborted_;
        if (!aborted) {
            session_ = fresh;
            ++sessionGeneration_;
        }
        replaced_.notify_all();
    }
    if (aborted) {
        discard(fresh);
        throw CancellationError();
    }
    return fresh;
}

void PooledSession::markAnswered() {
    std::lock_guard lock(mutex_);
    answered_ = true;
}

std::string PooledSession::canonicalPath(const std::string& path, std::stop_token stop) {
    return request([&](RemoteSession& session) { return session.canonicalPath(path, stop); }, stop);
}

std::vector<RemoteEntry> PooledSession::listDirectory(const std::string& path, std::stop_token stop) {
    return request([&](RemoteSession& session) { return session.listDirectory(path, stop); }, stop);
}

RemoteFolderListing PooledSession::listFolder(const std::string& path, std::stop_token stop) {
    return request([&](RemoteSession& session) { return session.listFolder(path, stop); }, stop);
}

RemoteEntry PooledSession::attributes(const std::string& path, std::stop_token stop) {
    return request([&](RemoteSession& session) { return session.attributes(path, stop); }, stop);
}

std::shared_ptr<RemoteReadableFile> PooledSession::openFile(const std::string& path, std::stop_token stop) {
    return request([&](RemoteSession& session) { return session.openFile(path, stop); }, stop);
}

bool PooledSession::canRequest(const std::string& path) const {
    // Asks the session directly, without replacement, and does not count as an answer.
    return current()->canRequest(path);
}

bool PooledSession::supportsConcurrentRequests() const {
    return current()->supportsConcurrentRequests();
}

void PooledSession::abort() noexcept {
    std::shared_ptr<RemoteSession> session;
    {
        std::lock_guard lock(mutex_);
        // The flag is set and the session read under one lock: a replacement either sees the flag,
        // or is already installed and is the session aborted here.
        aborted_ = true;
        session = session_;
    }
    session->abort();
}

void PooledSession::close() noexcept {
    // The session is closed before its place is given up, so the place is not free while the
    // connection is still open.
    current()->close();
    leavePlace();
}

void PooledSession::leavePlace() noexcept {
    SessionPlaces::Place leaving;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock and left after it, so that leave() does not run with the mutex
        // held.
        leaving = std::move(place_);
    }
    leaving.leave();
}

// Returns an owning pointer, so the session outlives a replacement made while the caller still
// uses it.
std::shared_ptr<RemoteSession> PooledSession::current() const {
    std::lock_guard lock(mutex_);
    return session_;
}

} // namespace quillmere
