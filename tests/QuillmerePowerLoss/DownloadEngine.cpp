#include "DownloadEngine.h"

#include "QuillmereTransfers/DownloadWorker.h"
#include "QuillmereTransfers/RetryPolicy.h"

#include <chrono>
#include <thread>

namespace quillmere::testing {

namespace {

constexpr int passLimit = 20;
constexpr auto attemptTimeLimit = std::chrono::seconds(20);

} // namespace

DownloadEngine::DownloadEngine(const std::filesystem::path& dataFolder,
                               const std::function<void(FakeRemoteServer&)>& serve,
                               const StoreWrapper& wrapStore, StagingObserver observer) {
    serve(*server_);
    std::shared_ptr<TransferQueueStore> store =
        std::make_shared<JSONTransferQueueStore>(dataFolder / "transfers.json");
    if (wrapStore) {
        store = wrapStore(std::move(store));
    }
    queue_ = std::make_shared<TransferQueue>(std::move(store));
    // One record of failed syncs for the worker and the coordinator, as the application shares it.
    const auto folderSyncs = std::make_shared<FolderSyncs>();
    DownloadWorkerSettings workerSettings;
    workerSettings.checkpointInterval = std::chrono::nanoseconds(0);
    workerSettings.observer = std::move(observer);
    workerSettings.folderSyncs = folderSyncs;
    TransferCoordinatorSettings settings;
    settings.clock = clock_;
    settings.folderSyncs = folderSyncs;
    coordinator_ = std::make_unique<TransferCoordinator>(
        queue_,
        TransferWorker::downloading(std::make_shared<DownloadWorker>(server_->connector(), workerSettings)),
        settings);
}

DownloadEngine::~DownloadEngine() {
    coordinator_.reset();
}

bool DownloadEngine::pass() {
    coordinator_->tick();
    const auto deadline = std::chrono::steady_clock::now() + attemptTimeLimit;
    while (coordinator_->runningAttempts() != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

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
            clock_->advance(std::chrono::duration<double>(RetryPolicy::maximumWait));
        }
    }
    return job;
}

bool DownloadEngine::sweep() {
    clock_->advance(TransferCoordinator::sweepInterval + std::chrono::seconds(1));
    return pass();
}

} // namespace quillmere::testing
