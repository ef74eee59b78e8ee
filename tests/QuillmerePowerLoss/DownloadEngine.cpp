/*
 * Assembles a download engine over a fake server and a manual clock, then drives it one pass at a
 * time from the test's thread. Each pass ticks the coordinator and waits in real time for the
 * attempts to end, while waits for retries and sweeps are skipped by advancing the manual clock.
 * runToRest and sweep are both built on that pass.
 */
#include "DownloadEngine.h"

#include "QuillmereTransfers/Queue/RetryPolicy.h"
#include "QuillmereTransfers/TransferEngine.h"

#include <chrono>
#include <thread>

namespace quillmere::testing {

namespace {

// Bounds runToRest, so a job that keeps retrying ends the loop instead of hanging the test.
constexpr int passLimit = 20;
constexpr auto attemptTimeLimit = std::chrono::seconds(20);

} // namespace

DownloadEngine::DownloadEngine(const std::filesystem::path& dataFolder,
                               const std::function<void(FakeRemoteServer&)>& serve,
                               const StoreWrapper& wrapStore, StagingObserver observer,
                               std::shared_ptr<SystemLog> systemLog, FolderSyncs::Sync sync) {
    serve(*server_);
    std::shared_ptr<TransferQueueStore> store =
        std::make_shared<JSONTransferQueueStore>(dataFolder / "transfers.json");
    if (wrapStore) {
        store = wrapStore(std::move(store));
    }
    TransferEngineSettings settings;
    settings.store = std::move(store);
    settings.connect = server_->connector();
    settings.clock = clock_;
    settings.checkpointInterval = std::chrono::nanoseconds(0);
    settings.observer = std::move(observer);
    settings.systemLog = std::move(systemLog);
    settings.folderSync = std::move(sync);
    TransferEngine engine = TransferEngine::assemble(std::move(settings));
    queue_ = std::move(engine.queue);
    coordinator_ = std::move(engine.coordinator);
}

DownloadEngine::~DownloadEngine() {
    coordinator_.reset();
}

bool DownloadEngine::pass() {
    coordinator_->tick();
    // Measured on the steady clock, because the manual clock moves only when advanced and would
    // never reach a deadline.
    const auto deadline = std::chrono::steady_clock::now() + attemptTimeLimit;
    while (coordinator_->runningAttempts() != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The job may come back short of rest, when a pass times out or the pass limit is used up, so
// callers must check its state. After a timeout it is the copy read before that pass.
std::optional<TransferJob> DownloadEngine::runToRest(const UUID& jobID) {
    using Case = TransferState::Case;
    std::optional<TransferJob> job = queue_->job(jobID);
    for (int count = 0; count < passLimit && job; ++count) {
        if (!pass()) {
            break;
        }
        job = queue_->job(jobID);
        if (!job || job->state.is(Case::completed) || job->state.is(Case::needsAttention)) {
            break;
        }
        if (job->state.is(Case::waitingToRetry)) {
            // Advancing by the longest wait the policy names avoids working out how long this
            // retry has left.
            clock_->advance(std::chrono::duration<double>(RetryPolicy::maximumWait));
        }
    }
    return job;
}

bool DownloadEngine::sweep() {
    // The extra second puts the clock past the interval rather than exactly on it.
    clock_->advance(TransferCoordinator::sweepInterval + std::chrono::seconds(1));
    return pass();
}

} // namespace quillmere::testing
