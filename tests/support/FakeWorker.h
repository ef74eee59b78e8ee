#pragma once

#include "QuillmereCore/CancellationError.h"
#include "QuillmereTransfers/Download/TransferWorker.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace quillmere::testing {

// A worker whose attempts block until the test finishes them or the attempt is stopped; a stopped attempt
// ends with CancellationError, as a real one whose session was aborted.
class FakeWorker final : public TransferWorker {
public:
    using Outcome = std::function<DownloadResult(const TransferJob&, const DownloadProgressHandler&)>;

    DownloadResult run(const TransferJob& job, const ConnectionProfile&,
                       const DownloadProgressHandler& progress, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        ++starts_[job.id];
        running_.insert(job.id);
        changed_.notify_all();
        const bool finished = changed_.wait(lock, stop, [&] { return outcomes_.contains(job.id); });
        running_.erase(job.id);
        changed_.notify_all();
        if (!finished) {
            const auto letGo = letGos_.find(job.id);
            if (letGo != letGos_.end()) {
                const Report report = std::move(letGo->second);
                letGos_.erase(letGo);
                lock.unlock();
                try {
                    report(job, progress);
                } catch (const CancellationError&) {
                    // As a real worker's last checkpoint: the report is made, the attempt ends all the same.
                }
            }
            throw CancellationError();
        }
        Outcome outcome = std::move(outcomes_.at(job.id));
        outcomes_.erase(job.id);
        lock.unlock();
        return outcome(job, progress);
    }

    using Report = std::function<void(const TransferJob&, const DownloadProgressHandler&)>;
    // A stop of the job's current (or next) attempt first makes the reports of `letGo`, as a real worker's
    // last checkpoint reports what it made durable while it lets go.
    void onStop(const UUID& jobID, Report letGo) {
        std::lock_guard lock(mutex_);
        letGos_[jobID] = std::move(letGo);
    }

    // Ends the job's current (or next) attempt with `outcome`.
    void finish(const UUID& jobID, Outcome outcome) {
        std::lock_guard lock(mutex_);
        outcomes_[jobID] = std::move(outcome);
        changed_.notify_all();
    }
    void fail(const UUID& jobID, std::exception_ptr error) {
        finish(jobID, [error](const TransferJob&, const DownloadProgressHandler&) -> DownloadResult {
            std::rethrow_exception(error);
        });
    }
    // Completes with the job's whole version, published beside its folder.
    void succeed(const UUID& jobID, std::int64_t skipped = 0, std::vector<std::string> refused = {}) {
        finish(jobID, [skipped, refused](const TransferJob& job, const DownloadProgressHandler&) {
            return DownloadResult{
                job.destination.directory.appendingPathComponent(job.destination.preferredFileName),
                job.remoteVersion.value(),
                skipped,
                0,
                0,
                0,
                refused};
        });
    }

    bool waitRunning(const UUID& jobID, bool running = true) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return running_.contains(jobID) == running; });
    }
    int starts(const UUID& jobID) const {
        std::lock_guard lock(mutex_);
        const auto entry = starts_.find(jobID);
        return entry == starts_.end() ? 0 : entry->second;
    }
    std::size_t runningCount() const {
        std::lock_guard lock(mutex_);
        return running_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::unordered_map<UUID, int> starts_;
    std::unordered_set<UUID> running_;
    std::unordered_map<UUID, Outcome> outcomes_;
    std::unordered_map<UUID, Report> letGos_;
};

} // namespace quillmere::testing
