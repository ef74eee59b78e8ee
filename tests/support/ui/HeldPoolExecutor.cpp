/*
 * Queues work under a mutex, since it may arrive from any thread, and runs it only when released.
 * Indexes shift down after each release.
 */
#include "HeldPoolExecutor.h"

#include "RunTask.h"

namespace quillmere::testing {

void HeldPoolExecutor::execute(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(work));
}

std::size_t HeldPoolExecutor::held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

bool HeldPoolExecutor::release(std::size_t index) {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        if (index >= held_.size()) {
            return false;
        }
        work = std::move(held_[index]);
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    // Runs with the mutex unlocked, so the work may itself call execute without deadlocking.
    work();
    return true;
}

void HeldPoolExecutor::releaseAll() {
    while (release(0)) {
    }
}

bool HeldPoolExecutor::waitForHeld(std::size_t count, std::chrono::milliseconds limit) {
    return waitUntil([&] { return held() >= count; }, limit);
}

} // namespace quillmere::testing
