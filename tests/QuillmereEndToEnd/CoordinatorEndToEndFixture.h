#pragma once

#include "EndToEndTestSupport.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereTransfers/Coordinator/TransferCoordinator.h"
#include "QuillmereTransfers/Download/DownloadWorker.h"
#include "QuillmereTransfers/Queue/RetryPolicy.h"
#include "QuillmereTransfers/Queue/TransferQueue.h"
#include "QuillmereTransfers/Queue/TransferQueueStore.h"
#include "support/TemporaryDirectory.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmere::testing {

// The real download worker, with a look at every progress report before the coordinator gets it. The hook
// runs on the attempt's thread and the worker waits for it, so a test can act at an exact point of a
// transfer (cut the connection, change the served file, fill the disk).
class ObservedWorker final : public TransferWorker {
public:
    // The report and the number of the attempt (1 for the first) that made it.
    using Hook = std::function<void(const DownloadProgress&, int attempt)>;

    ObservedWorker(std::shared_ptr<TransferWorker> inner, Hook hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}

    DownloadResult run(const TransferJob& job, const ConnectionProfile& profile,
                       const DownloadProgressHandler& progress, std::stop_token stop) override {
        int attempt = 0;
        {
            std::lock_guard lock(mutex_);
            attempt = ++attempts_;
        }
        return inner_->run(
            job, profile,
            [&](const DownloadProgress& report) {
                hook_(report, attempt);
                progress(report);
            },
            std::move(stop));
    }

    int attempts() const {
        std::lock_guard lock(mutex_);
        return attempts_;
    }

private:
    const std::shared_ptr<TransferWorker> inner_;
    const Hook hook_;
    mutable std::mutex mutex_;
    int attempts_ = 0;
};

// A coordinator as the application runs it (queue file, the real worker, the SFTP client) on a manual clock
// that moves only when the test moves it, so retry waits pass at once and exactly. The pulse itself runs
// every few milliseconds of real time.
struct CoordinatorEndToEnd {
    static constexpr auto pulse = std::chrono::milliseconds(5);
    static constexpr auto waitLimit = std::chrono::seconds(45);

    const TestServers& servers = TestServers::get();
    TemporaryDirectory directory;
    SSHServerConnection connection;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::now());
    std::shared_ptr<TransferQueue> queue = std::make_shared<TransferQueue>(
        std::make_shared<JSONTransferQueueStore>(directory / "transfers.json"));
    ConnectionInstance instance{UUID::random(), connection.profile, 1};
    std::shared_ptr<ObservedWorker> worker;
    std::unique_ptr<TransferCoordinator> coordinator;

    explicit CoordinatorEndToEnd(ObservedWorker::Hook hook) {
        queue->addInstance(instance);
        // Every 2 MiB chunk a durability point and a report, so hooks see a transfer advance in small steps
        // however fast the machine is.
        DownloadWorkerSettings workerSettings;
        workerSettings.checkpointInterval = std::chrono::nanoseconds(0);
        worker = std::make_shared<ObservedWorker>(
            TransferWorker::downloading(std::make_shared<DownloadWorker>(connection.connect, workerSettings)),
            std::move(hook));
        TransferCoordinatorSettings settings;
        settings.clock = clock;
        settings.pulseInterval = pulse;
        coordinator = std::make_unique<TransferCoordinator>(queue, worker, settings);
    }
    ~CoordinatorEndToEnd() { coordinator.reset(); }

    // Enqueues a file download into `folder` under `name` and starts the coordinator.
    TransferJob download(const std::string& remotePath, const std::filesystem::path& folder,
                         const std::string& name) {
        const TransferJob request =
            TransferJob::make(instance.id, remotePath,
                              DownloadDestination{URL::fileURL(folder.string(), true), std::nullopt, name},
                              std::nullopt, RemoteEntryKind::file);
        const std::vector<UUID> identifiers = coordinator->enqueue({request});
        coordinator->start(false);
        return *queue->job(identifiers.at(0));
    }

    TransferJob job(const UUID& jobID) const { return queue->job(jobID).value(); }

    // Waits until the job rests (completed, needsAttention or paused) and returns it. With `passRetryWaits`,
    // every wait for a retry is passed by moving the clock on.
    TransferJob waitToRest(const UUID& jobID, bool passRetryWaits) {
        TransferJob current = job(jobID);
        const bool rested = waitUntil(
            [&] {
                current = job(jobID);
                // Once the failed attempt has settled: the longest wait passes its date and its hold on
                // the connection alike.
                if (passRetryWaits && current.state.is(TransferState::Case::waitingToRetry) &&
                    coordinator->runningAttempts() == 0) {
                    clock->advance(std::chrono::duration<double>(RetryPolicy::maximumWait));
                }
                using Case = TransferState::Case;
                return current.state.is(Case::completed) || current.state.is(Case::needsAttention) ||
                       current.state.is(Case::paused);
            },
            waitLimit);
        EXPECT_TRUE(rested) << "still " << TransferState::caseName(current.state.stateCase());
        return current;
    }

    // Waits until the job waits to retry and the failed attempt has settled (it holds the connection back
    // from the clock's reading after recording the failure), and returns the job.
    TransferJob waitForRetry(const UUID& jobID) {
        TransferJob current = job(jobID);
        const bool waiting = waitUntil(
            [&] {
                current = job(jobID);
                return (current.state.is(TransferState::Case::waitingToRetry) &&
                        coordinator->runningAttempts() == 0) ||
                       current.state.is(TransferState::Case::completed) ||
                       current.state.is(TransferState::Case::needsAttention);
            },
            waitLimit);
        EXPECT_TRUE(waiting) << "still " << TransferState::caseName(current.state.stateCase());
        return current;
    }
};

} // namespace quillmere::testing
