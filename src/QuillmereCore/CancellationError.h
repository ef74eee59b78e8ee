#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>

namespace quillmere {

// The one error that means "the caller stopped waiting". It belongs to no error enumeration: code that
// classifies failures must let it pass untouched.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }

    // Whether `error` is this error.
    static bool holds(const std::exception_ptr& error);
};

inline void throwIfCancelled(const std::stop_token& token) {
    if (token.stop_requested()) {
        throw CancellationError();
    }
}

// Sleeps for `duration` of real time unless `token` is stopped first, which throws CancellationError.
void sleepCancellable(std::chrono::nanoseconds duration, const std::stop_token& token);

} // namespace quillmere
