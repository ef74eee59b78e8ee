/*
 * Runs queued work on one worker thread that sleeps on a condition variable while the deque is
 * empty. The mutex guards the deque and the stop flag, and waiting for a result is built on the
 * same path as fire-and-forget work.
 */
#include "QuillmereCore/SerialQueue.h"

#include <future>
#include <pthread.h>

namespace quillmere {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this] { run(); });
    // Thread names are limited to 15 bytes; keep the end, which tells queues apart.
    std::string threadName = name_.size() > 15 ? name_.substr(name_.size() - 15) : name_;
    pthread_setname_np(thread_.native_handle(), threadName.c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    condition_.notify_one();
    thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    condition_.notify_one();
}

// An exception from the work is rethrown here by get(). Calling this from work on the same queue
// would wait for itself forever.
void SerialQueue::sync(const std::function<void()>& work) {
    std::promise<void> done;
    auto finished = done.get_future();
    async([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

void SerialQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        condition_.wait(lock, [this] { return stopping_ || !work_.empty(); });
        // Stopping alone does not end the loop; the deque must be empty too.
        if (work_.empty()) {
            return;
        }
        auto work = std::move(work_.front());
        work_.pop_front();
        // Unlocked so that work can submit more work. An exception leaving work() would terminate
        // the program.
        lock.unlock();
        work();
        lock.lock();
    }
}

} // namespace quillmere
