/*
 * Lets coordinator tests decide when time passes, when a pass runs and how each attempt ends. A
 * test enqueues a job and calls tick(); the attempt then blocks in the fake worker until the test
 * supplies an outcome or the attempt is stopped. Attempts run on other threads, so the fakes guard
 * their state with mutexes, and tests wait for a condition before checking it. Those waits use
 * real time, while the coordinator gets a manual clock.
 */
#pragma once

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereTransfers/DownloadWorkArea.h"
#include "QuillmereTransfers/TransferCoordinator.h"
#include "TransferTestFixtures.h"
#include "support/InMemoryTransferQueueStore.h"
#include "support/TemporaryDirectory.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quillmere::testing {

// Counts begun and ended activities.
class FakeKeepAwake final : public KeepAwake {
public:
    struct Counts {
        int begun = 0;
        int ended = 0;
    };

    std::unique_ptr<KeepAwakeActivity> begin(std::string_view reason) override {
        std::lock_guard lock(counts_->mutex);
        ++counts_->values.begun;
        lastReason_ = std::string(reason);
        return std::make_unique<Activity>(counts_);
    }
    // Copies both numbers under one lock, so held() compares a pair that belongs together.
    Counts counts() const {
        std::lock_guard lock(counts_->mutex);
        return counts_->values;
    }
    bool held() const {
        const Counts now = counts();
        return now.begun > now.ended;
    }
    std::string lastReason() const {
        std::lock_guard lock(counts_->mutex);
        return lastReason_;
    }

private:
    // Shared with each activity, so one that outlives the FakeKeepAwake can still record its end.
    struct Shared {
        std::mutex mutex;
        Counts values;
    };
    struct Activity final : KeepAwakeActivity {
        explicit Activity(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}
        ~Activity() override {
            std::lock_guard lock(shared->mutex);
            ++shared->values.ended;
        }
        std::shared_ptr<Shared> shared;
    };
    std::shared_ptr<Shared> counts_ = std::make_shared<Shared>();
    std::string lastReason_;
};

// A worker whose attempts block until the test finishes them or the attempt is stopped; a stopped attempt
// ends with CancellationError, as a real one whose session was aborted.
class FakeWorker final : public TransferWorker {
public:
    using Outcome = std::function<DownloadResult(const TransferJob&, const DownloadProgressHandler&)>;

    // Marks the job as running, then waits for an outcome stored under its id. One stored before
    // the attempt began ends it at once.
    DownloadResult run(const TransferJob& job, const ConnectionProfile&,
                       const DownloadProgressHandler& progress, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        ++starts_[job.id];
        running_.insert(job.id);
        changed_.notify_all();
        // The wait returns the predicate's value, so an outcome already stored wins over a stop
        // request; false means stopped with nothing to deliver.
        const bool finished = changed_.wait(lock, stop, [&] { return outcomes_.contains(job.id); });
        running_.erase(job.id);
        // Wakes waitRunning(id, false), which waits for the job to leave the running set.
        changed_.notify_all();
        if (!finished) {
            throw CancellationError();
        }
        Outcome outcome = std::move(outcomes_.at(job.id));
        // An outcome serves one attempt: a retry of the same job blocks again until the test gives
        // it another.
        outcomes_.erase(job.id);
        // The outcome runs unlocked, so it may report progress or call this worker again without
        // deadlocking on the mutex.
        lock.unlock();
        return outcome(job, progress);
    }

    // Ends the job's current (or next) attempt with `outcome`.
    void finish(const UUID& jobID, Outcome outcome) {
        std::lock_guard lock(mutex_);
        // A second outcome given before an attempt takes the first replaces it.
        outcomes_[jobID] = std::move(outcome);
        changed_.notify_all();
    }
    void fail(const UUID& jobID, std::exception_ptr error) {
        // The error is rethrown on the attempt's thread, from inside run().
        finish(jobID, [error](const TransferJob&, const DownloadProgressHandler&) -> DownloadResult {
            std::rethrow_exception(error);
        });
    }
    // Completes with the job's whole version, published beside its folder.
    void succeed(const UUID& jobID, std::int64_t skipped = 0) {
        // Only returns a result and writes no file. A job without a remote version makes value()
        // throw inside the attempt.
        finish(jobID, [skipped](const TransferJob& job, const DownloadProgressHandler&) {
            return DownloadResult{
                job.destination.directory.appendingPathComponent(job.destination.preferredFileName),
                job.remoteVersion.value(), skipped};
        });
    }

    // Returns false after five seconds. With running set to false it succeeds at once for a job
    // that never started.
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
    // The wait that takes a stop token exists only in condition_variable_any, not in
    // condition_variable.
    std::condition_variable_any changed_;
    std::unordered_map<UUID, int> starts_;
    std::unordered_set<UUID> running_;
    std::unordered_map<UUID, Outcome> outcomes_;
};

// Polls `condition` for up to five seconds.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before the deadline, so it runs at least once, on the caller's
    // thread. A slow condition can overrun the limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A coordinator over an in-memory queue with one instance, a manual clock, the fake worker and a fake
// keep-awake; destinations are folders in a private temporary directory. Tests run passes with tick().
struct CoordinatorFixture {
    TemporaryDirectory folder;
    std::shared_ptr<InMemoryTransferQueueStore> store = std::make_shared<InMemoryTransferQueueStore>();
    std::shared_ptr<TransferQueue> queue = std::make_shared<TransferQueue>(store);
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date{800000000.5});
    std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
    std::shared_ptr<FakeKeepAwake> keepAwake = std::make_shared<FakeKeepAwake>();
    ConnectionInstance instance;
    // Both hooks may be set or changed after construction, because the coordinator's callbacks
    // look them up at each call. An empty one is skipped.
    std::function<void(const TransferAttempt&)> claimedHook;
    std::function<void()> passHook;
    // Declared after everything it uses, as members are built in order and destroyed in reverse.
    std::unique_ptr<TransferCoordinator> coordinator;

    explicit CoordinatorFixture(std::int64_t limit = 1,
                                std::chrono::nanoseconds pulseInterval = std::chrono::milliseconds(500))
        : instance(makeInstance(limit)) {
        queue->addInstance(instance);
        TransferCoordinatorSettings settings;
        settings.clock = clock;
        settings.keepAwake = keepAwake;
        settings.pulseInterval = pulseInterval;
        settings.claimedHook = [this](const TransferAttempt& attempt) {
            if (claimedHook) {
                claimedHook(attempt);
            }
        };
        settings.passHook = [this] {
            if (passHook) {
                passHook();
            }
        };
        coordinator = std::make_unique<TransferCoordinator>(queue, worker, settings);
    }
    // The coordinator goes first, while the hooks, queue and folder still exist.
    ~CoordinatorFixture() { coordinator.reset(); }

    std::filesystem::path destinationFolder(const std::string& name = "Downloads") const {
        const auto path = folder / name;
        // Creates the folder on each call, so asking for one that a test moved away brings back an
        // empty one.
        std::filesystem::create_directories(path);
        return path;
    }
    // Builds a job without enqueuing it; a null `on` means the fixture's own instance.
    TransferJob request(const std::string& name, const ConnectionInstance* on = nullptr,
                        const std::string& folderName = "Downloads") const {
        TransferJob job = makeJob((on ? *on : instance).id, "/srv/" + name, name, 1000);
        job.destination = DownloadDestination{URL::fileURL(destinationFolder(folderName).string(), true),
                                              std::nullopt, name};
        return job;
    }
    TransferJob enqueue(const std::string& name, const ConnectionInstance* on = nullptr) {
        TransferJob job = request(name, on);
        coordinator->enqueue({job});
        // This copy does not follow later changes; read the current state from the queue.
        return job;
    }
    std::filesystem::path stagingFolder(const TransferJob& job) const {
        return std::filesystem::path(
            DownloadWorkArea::stagingDirectory(job.id, job.destination.directory).fileSystemPath().value());
    }
    // Throws if the queue no longer holds the job, so use has() to test for removal.
    TransferState stateOf(const UUID& jobID) const { return queue->job(jobID).value().state; }
    bool has(const UUID& jobID) const { return queue->job(jobID).has_value(); }
    // A job that has left the queue counts as settled.
    bool settled(const UUID& jobID) const {
        const auto job = queue->job(jobID);
        return !job || !job->state.hasActiveAttempt();
    }
    void waitIdle() {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(eventually([&] { return coordinator->runningAttempts() == 0; }));
    }
    // A pass, then the wait for every attempt it started to be running in the worker.
    void tickAndWait(std::initializer_list<UUID> started) {
        coordinator->tick();
        for (const auto& jobID : started) {
            ASSERT_TRUE(worker->waitRunning(jobID));
        }
    }
};

} // namespace quillmere::testing
