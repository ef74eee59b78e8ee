/*
 * Recognises a cancellation inside a stored exception and provides a sleep that a stop token can
 * cut short.
 */
#include "QuillmereCore/CancellationError.h"

namespace quillmere {

bool CancellationError::holds(const std::exception_ptr& error) {
    try {
        // Needs a non-null pointer; rethrowing a null one is undefined.
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

void sleepCancellable(std::chrono::nanoseconds duration, const std::stop_token& token) {
    std::mutex mutex;
    std::condition_variable_any condition;
    std::unique_lock lock(mutex);
    // The predicate is never true, so a spurious wake-up goes back to waiting.
    condition.wait_for(lock, token, duration, [] { return false; });
    throwIfCancelled(token);
}

} // namespace quillmere
