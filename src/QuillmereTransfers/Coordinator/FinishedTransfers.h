#pragma once

#include "QuillmereTransfers/Job/TransferJob.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace quillmere {

// The downloads of one busy period that ended with nothing left outstanding, in queue order.
struct FinishedTransfers {
    std::vector<TransferJob> completed;
    // Those that ended needing the user's attention.
    std::vector<TransferJob> stopped;

    friend bool operator==(const FinishedTransfers&, const FinishedTransfers&) = default;
};

// An unbounded hand-over queue of finished sets: yielding never blocks, and a set yielded before anyone
// takes is kept until it is taken. It is never closed; a taker stops waiting through its stop token or a
// time limit.
class FinishedTransfersStream {
public:
    void yield(FinishedTransfers finished) {
        {
            std::lock_guard lock(mutex_);
            buffer_.push_back(std::move(finished));
        }
        available_.notify_all();
    }

    // The next set, waiting until one arrives; nullopt once `stop` is requested.
    std::optional<FinishedTransfers> take(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!available_.wait(lock, stop, [&] { return !buffer_.empty(); })) {
            return std::nullopt;
        }
        return popFront();
    }

    // The next set, waiting at most `timeout`.
    std::optional<FinishedTransfers> take(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!available_.wait_for(lock, timeout, [&] { return !buffer_.empty(); })) {
            return std::nullopt;
        }
        return popFront();
    }

    std::optional<FinishedTransfers> tryTake() {
        std::lock_guard lock(mutex_);
        if (buffer_.empty()) {
            return std::nullopt;
        }
        return popFront();
    }

private:
    FinishedTransfers popFront() {
        FinishedTransfers front = std::move(buffer_.front());
        buffer_.pop_front();
        return front;
    }

    std::mutex mutex_;
    std::condition_variable_any available_;
    std::deque<FinishedTransfers> buffer_;
};

} // namespace quillmere
