#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereTransfers/Coordinator/TransferCoordinator.h"
#include "QuillmereTransfers/Disk/FolderSyncs.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Queue/TransferQueue.h"
#include "QuillmereTransfers/Queue/TransferQueueStore.h"
#include "support/FakeRemoteSession.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace quillmere::testing {

// The whole download engine as the application puts it together (TransferEngine): the queue over
// "transfers.json" and its journal in a data folder, a coordinator with the real download worker (a
// durability point every chunk), and a fake server holding `serve`'s tree. Passes run only when the test
// runs them, on a manual clock.
class DownloadEngine {
public:
    // Between the queue and the store in the data folder, e.g. to watch its commits.
    using StoreWrapper =
        std::function<std::shared_ptr<TransferQueueStore>(std::shared_ptr<TransferQueueStore>)>;

    // `systemLog`: where the engine's records go, when given; `sync`: what makes the engine's changes
    // durable in place of the system's call (FolderSyncs::Sync), e.g. to hold one until another is made.
    DownloadEngine(const std::filesystem::path& dataFolder,
                   const std::function<void(FakeRemoteServer&)>& serve, const StoreWrapper& wrapStore = {},
                   StagingObserver observer = {}, std::shared_ptr<SystemLog> systemLog = nullptr,
                   FolderSyncs::Sync sync = {});
    ~DownloadEngine();
    DownloadEngine(const DownloadEngine&) = delete;
    DownloadEngine& operator=(const DownloadEngine&) = delete;

    TransferQueue& queue() const { return *queue_; }
    TransferCoordinator& coordinator() const { return *coordinator_; }
    FakeRemoteServer& server() const { return *server_; }

    // One pass, and the wait for every attempt it started to end. False when one is still running after a
    // while.
    bool pass();
    // Runs passes until no attempt runs and the job is completed, needs attention or is gone, moving the
    // clock past every wait for a retry. Returns the job as it rests (nullopt when gone).
    std::optional<TransferJob> runToRest(const UUID& jobID);
    // Moves the clock to the next sweep and runs the pass that makes it.
    bool sweep();

private:
    std::shared_ptr<FakeRemoteServer> server_ = std::make_shared<FakeRemoteServer>();
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Date::now());
    std::shared_ptr<TransferQueue> queue_;
    std::shared_ptr<TransferCoordinator> coordinator_;
};

} // namespace quillmere::testing
