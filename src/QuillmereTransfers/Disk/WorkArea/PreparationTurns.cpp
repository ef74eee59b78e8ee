/*
 * Keeps a set of busy job IDs: take waits until the ID is absent, and the Turn's destructor erases
 * it.
 */
#include "QuillmereTransfers/Disk/WorkArea/PreparationTurns.h"

#include "QuillmereCore/CancellationError.h"

namespace quillmere {

PreparationTurns::Turn::~Turn() {
    if (turns_ != nullptr) {
        turns_->giveBack(jobID_);
    }
}

PreparationTurns::Turn PreparationTurns::take(const UUID& jobID, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    // A free turn is granted even when stop was already requested.
    if (!changed_.wait(lock, stop, [&] { return !taken_.contains(jobID); })) {
        throw CancellationError();
    }
    taken_.insert(jobID);
    return Turn(this, jobID);
}

void PreparationTurns::giveBack(const UUID& jobID) {
    {
        const std::lock_guard lock(mutex_);
        taken_.erase(jobID);
    }
    // Waiters for different jobs share this condition, so waking one could miss the right one.
    changed_.notify_all();
}

} // namespace quillmere
