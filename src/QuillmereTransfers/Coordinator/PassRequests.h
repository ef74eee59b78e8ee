#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quillmere {

// When the coordinator's pulse runs its next pass: an interval after the previous pass, or as soon as
// someone asks for one. A request made while a pass runs is kept, so exactly one more pass follows it;
// any number of requests before a pass begins are served by that one pass.
//
// Shared by pointer with whoever may ask from another thread, also after the coordinator has gone (asking
// then does nothing).
class PassRequests {
public:
    // Any thread; never blocks on a pass.
    void request() {
        std::lock_guard lock(mutex_);
        requested_ = true;
        changed_.notify_all();
    }

    // A pass begins: what was asked for until now is served by it.
    void beginPass() {
        std::lock_guard lock(mutex_);
        running_ = true;
        requested_ = false;
    }
    void endPass() {
        std::lock_guard lock(mutex_);
        running_ = false;
        changed_.notify_all();
    }

    // Until `interval` has passed, a pass was asked for and no pass is running, or `stop` is requested.
    void waitForNext(std::stop_token stop, std::chrono::nanoseconds interval) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, stop, interval, [this] { return requested_ && !running_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool requested_ = false;
    bool running_ = false;
};

} // namespace quillmere
