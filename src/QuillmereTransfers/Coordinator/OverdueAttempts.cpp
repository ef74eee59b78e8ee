/*
 * Keeps a list of deadlines and serves them from a single thread that the first watch() starts.
 * watch() adds an entry under the lock and wakes serve(), which sleeps until the earliest
 * deadline, moves the due entries out and, with the lock released, runs the actions of those whose
 * end is still not ready.
 */
#include "QuillmereTransfers/Coordinator/OverdueAttempts.h"

#include <algorithm>

namespace quillmere {

OverdueAttempts::~OverdueAttempts() {
    thread_.request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void OverdueAttempts::watch(std::shared_future<void> end, Clock::duration limit,
                            std::function<void()> overdue) {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{Clock::now() + limit, std::move(end), std::move(overdue)});
    if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    changed_.notify_all();
}

void OverdueAttempts::serve(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (entries_.empty()) {
            // A stop request ends this wait too, with the list still empty; going round tests the
            // stop before min_element's result would be dereferenced.
            changed_.wait(lock, stop, [this] { return !entries_.empty(); });
            continue;
        }
        const auto earliest =
            std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                return a.deadline < b.deadline;
            })->deadline;
        // A new entry may be due sooner: woken by it, the deadline is taken again.
        const std::size_t watched = entries_.size();
        // Only this thread removes entries, so a changed size while it waits means one was added.
        if (changed_.wait_until(lock, stop, earliest, [&] { return entries_.size() != watched; })) {
            continue;
        }
        const auto now = Clock::now();
        std::vector<Entry> due;
        std::erase_if(entries_, [&](Entry& entry) {
            if (entry.deadline > now) {
                return false;
            }
            due.push_back(std::move(entry));
            return true;
        });
        lock.unlock();
        for (Entry& entry : due) {
            // An attempt may have ended between its deadline and this poll, or while an earlier
            // action ran.
            if (entry.end.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
                !stop.stop_requested()) {
                entry.overdue();
            }
        }
        lock.lock();
    }
}

} // namespace quillmere
