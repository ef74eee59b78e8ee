#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quillmere {

// Watches attempts that were asked to stop, on one thread of its own: an attempt whose end has not come by
// its deadline is handed to its action, once, on that thread. An attempt can only be asked to stop; one
// that is inside a call the disk holds (a stalled network link, a FUSE daemon that answers nothing) ends
// only when the disk lets it, and nobody who asked should wait that long.
//
// Threads: watch() from any thread; an action runs without the watcher's lock, so it may call watch().
// The destructor ends the thread; actions not yet due then never run.
class OverdueAttempts {
public:
    using Clock = std::chrono::steady_clock;

    OverdueAttempts() = default;
    ~OverdueAttempts();
    OverdueAttempts(const OverdueAttempts&) = delete;
    OverdueAttempts& operator=(const OverdueAttempts&) = delete;

    // Runs `overdue` once `limit` has passed, unless `end` is ready by then.
    void watch(std::shared_future<void> end, Clock::duration limit, std::function<void()> overdue);

private:
    struct Entry {
        Clock::time_point deadline;
        std::shared_future<void> end;
        std::function<void()> overdue;
    };
    void serve(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<Entry> entries_;
    // Made by the first watch; declared last, so that it ends before the entries go.
    std::jthread thread_;
};

} // namespace quillmere
