/*
 * Spreads a list of indices over threads that share one atomic counter and one failure record.
 * Lanes check the record before claiming, so a failure stops new claims but not a body already
 * running. The calling thread is a lane too, and joins the others before it reads the record.
 */
#include "QuillmereTransfers/Download/DownloadLanes.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace quillmere {

bool FirstFailure::record(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (error_) {
        return false;
    }
    error_ = std::move(error);
    return true;
}

bool FirstFailure::hasFailed() const {
    std::lock_guard lock(mutex_);
    return error_ != nullptr;
}

std::exception_ptr FirstFailure::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void runInLanes(const std::vector<std::size_t>& indices, std::size_t lanes, FirstFailure& failures,
                const std::function<void(std::size_t)>& body) {
    std::atomic<std::size_t> next{0};
    const auto lane = [&] {
        while (!failures.hasFailed()) {
            // The counter may pass the end, by one claim per lane at most.
            const std::size_t claimed = next.fetch_add(1);
            if (claimed >= indices.size()) {
                return;
            }
            try {
                body(indices[claimed]);
            } catch (...) {
                failures.record(std::current_exception());
                return;
            }
        }
    };
    {
        // Leaving this block joins the threads, which hold `next` by reference. With 4 lanes and 2
        // indices, one thread is started.
        std::vector<std::jthread> threads;
        for (std::size_t started = 1; started < std::min(lanes, indices.size()); ++started) {
            try {
                threads.emplace_back(lane);
            } catch (const std::system_error&) {
                break; // fewer lanes than asked still do all the work
            }
        }
        lane();
    }
    // A failure recorded before the call is thrown too, with no body run.
    if (const std::exception_ptr error = failures.error()) {
        std::rethrow_exception(error);
    }
}

} // namespace quillmere
