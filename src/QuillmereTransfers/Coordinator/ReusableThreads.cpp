#include "QuillmereTransfers/Coordinator/ReusableThreads.h"

#include <vector>

namespace quillmere {

ReusableThreads::ReusableThreads(std::chrono::nanoseconds idleLimit) : idleLimit_(idleLimit) {}

ReusableThreads::~ReusableThreads() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    std::vector<std::thread> threads;
    for (Worker& worker : workers_) {
        threads.push_back(std::move(worker.thread));
    }
    lock.unlock();
    // Every thread ends once the tasks handed to it have run.
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void ReusableThreads::run(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    joinEnded(lock);
    tasks_.push_back(std::move(task));
    // A waiting thread never leaves while a task is there: as many of them as queued tasks take them all.
    if (waiting_ >= tasks_.size()) {
        wake_.notify_one();
        return;
    }
    const auto self = workers_.emplace(workers_.end());
    try {
        self->thread = std::thread([this, self] { serve(self); });
    } catch (...) {
        tasks_.pop_back();
        workers_.erase(self);
        throw;
    }
}

std::size_t ReusableThreads::threadCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const Worker& worker : workers_) {
        count += worker.ended ? 0 : 1;
    }
    return count;
}

std::size_t ReusableThreads::waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void ReusableThreads::serve(std::list<Worker>::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            ++waiting_;
            wake_.wait_for(lock, idleLimit_, [this] { return !tasks_.empty() || stopping_; });
            --waiting_;
            if (tasks_.empty()) {
                // Idle too long, or shutting down with nothing left to run.
                self->ended = true;
                return;
            }
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr; // whatever the task holds goes before the next one is awaited
        lock.lock();
    }
}

void ReusableThreads::joinEnded(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> ended;
    for (auto worker = workers_.begin(); worker != workers_.end();) {
        if (worker->ended) {
            ended.push_back(std::move(worker->thread));
            worker = workers_.erase(worker);
        } else {
            ++worker;
        }
    }
    if (ended.empty()) {
        return;
    }
    lock.unlock();
    for (std::thread& thread : ended) {
        thread.join(); // past its last use of the lock: it returns at once
    }
    lock.lock();
}

} // namespace quillmere
