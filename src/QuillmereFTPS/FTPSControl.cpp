/*
 * Holds a session's live requests in a map under one mutex, and stops, closes or releases them
 * only with that mutex free. Abort sets a flag that is never cleared, then stops a snapshot of the
 * map: a racing registration either came before the flag or is refused.
 */
#include "QuillmereFTPS/FTPSControl.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereFTPS/FTPSRequest.h"

namespace quillmere {

FTPSControl::~FTPSControl() {
    abort();
}

void FTPSControl::registerRequest(const std::shared_ptr<FTPSRequest>& request) {
    {
        std::lock_guard lock(mutex_);
        if (!aborted_) {
            requests_.emplace(request.get(), request);
            return;
        }
    }
    request->stop();
    throw CancellationError();
}

void FTPSControl::unregister(const FTPSRequest* request) {
    // Declared ahead of the lock because locals are destroyed in reverse order.
    std::shared_ptr<FTPSRequest> removed;
    std::lock_guard lock(mutex_);
    if (auto entry = requests_.find(request); entry != requests_.end()) {
        // Released after the lock: the last reference may end a request, which must not happen under it.
        removed = std::move(entry->second);
        requests_.erase(entry);
    }
}

// The copied pointers keep each request alive for the caller even if it is unregistered meanwhile.
std::unordered_map<const FTPSRequest*, std::shared_ptr<FTPSRequest>> FTPSControl::snapshot() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FTPSControl::abort() noexcept {
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
    }
    // Stopping takes each request's slot lock, never while the control's lock is held.
    for (const auto& [key, request] : snapshot()) {
        request->stop();
    }
}

void FTPSControl::close() noexcept {
    abort();
    // Every request was told to stop first, so these waits overlap instead of adding up.
    for (const auto& [key, request] : snapshot()) {
        request->close();
    }
    std::unordered_map<const FTPSRequest*, std::shared_ptr<FTPSRequest>> released;
    std::lock_guard lock(mutex_);
    released.swap(requests_);
}

bool FTPSControl::isAborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
}

std::size_t FTPSControl::registeredCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

} // namespace quillmere
