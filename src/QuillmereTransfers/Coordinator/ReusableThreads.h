#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace quillmere {

// Runs each task on a thread of its own, at once, taking a thread whose previous task has ended when one is
// waiting: a run of short tasks (many small downloads, one attempt each) does not pay for making and
// tearing down a thread per task. A thread that has waited `idleLimit` for a task ends.
//
// Threads: run() may be called from any thread, also from within a task. The destructor waits for the
// running tasks to end, then joins every thread; a task must therefore not wait for the owner's
// destruction.
class ReusableThreads {
public:
    explicit ReusableThreads(std::chrono::nanoseconds idleLimit = std::chrono::seconds(10));
    ~ReusableThreads();
    ReusableThreads(const ReusableThreads&) = delete;
    ReusableThreads& operator=(const ReusableThreads&) = delete;

    // Throws std::system_error, running nothing, when a thread is needed and none can be made.
    void run(std::function<void()> task);

    // Threads alive now, busy or waiting, and those waiting for a task (tests look at them).
    std::size_t threadCount() const;
    std::size_t waitingCount() const;

private:
    struct Worker {
        std::thread thread;
        bool ended = false;
    };
    void serve(std::list<Worker>::iterator self);
    // Joins the threads that ended; the caller holds `lock`, which is released while joining.
    void joinEnded(std::unique_lock<std::mutex>& lock);

    const std::chrono::nanoseconds idleLimit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::list<Worker> workers_;
    std::size_t waiting_ = 0; // threads waiting for a task
    bool stopping_ = false;
};

} // namespace quillmere
