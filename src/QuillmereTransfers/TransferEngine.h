#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/RemoteSession.h"
#include "QuillmereTransfers/Coordinator/KeepAwake.h"
#include "QuillmereTransfers/Coordinator/TransferCoordinator.h"
#include "QuillmereTransfers/Disk/DestinationResolver.h"
#include "QuillmereTransfers/Disk/FolderSyncs.h"
#include "QuillmereTransfers/Disk/IdentityAttributes.h"
#include "QuillmereTransfers/Disk/MountTable.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Download/DownloadWorker.h"
#include "QuillmereTransfers/Download/FileProgressPublisher.h"
#include "QuillmereTransfers/Download/SessionPool.h"
#include "QuillmereTransfers/Download/TransferWorker.h"
#include "QuillmereTransfers/Queue/TransferQueue.h"
#include "QuillmereTransfers/Queue/TransferQueueStore.h"

#include <chrono>
#include <functional>
#include <memory>

namespace quillmere {

class FileLogWriter;
class SystemLog;

// What the download engine is assembled from. Null members take what the application runs with.
struct TransferEngineSettings {
    // Required: where the queue keeps its jobs.
    std::shared_ptr<TransferQueueStore> store;
    // Opens the sessions of attempts; required unless `worker` stands in for the download worker.
    RemoteConnector connect;
    std::shared_ptr<const Clock> clock;                       // the system's when null
    std::shared_ptr<DestinationResolver> destinationResolver; // the folder path when null
    std::shared_ptr<KeepAwake> keepAwake;                     // none when null
    std::shared_ptr<FileProgressPublisher> progressPublisher; // none when null
    // Reads the identities of local items; the file system's when null.
    std::shared_ptr<const IdentityAttributes> identityAttributes;
    // Where the engine's records go (categories "transfers" and "downloads"): FileLogWriter::shared() and
    // the systemd journal when null.
    std::shared_ptr<FileLogWriter> logWriter;
    std::shared_ptr<SystemLog> systemLog;

    // The download worker's own settings.
    std::chrono::nanoseconds checkpointInterval = DownloadWorkerSettings{}.checkpointInterval;
    StagingObserver observer;
    // Syncs one destination folder; LocalFolder::sync when empty.
    FolderSyncs::Sync folderSync;

    // Stands in for the download worker; then no sessions are kept.
    std::shared_ptr<TransferWorker> worker;
    // Wraps the worker that the coordinator runs (to watch or time its attempts).
    std::function<std::shared_ptr<TransferWorker>(std::shared_ptr<TransferWorker>)> wrapWorker;
};

// The download engine as the application, the benchmark driver and the tests of whole downloads run it: a
// queue, the sessions kept between attempts, the worker, and the coordinator that runs the worker's attempts.
// The coordinator prepares a job's partial item when it is queued and removes it when the job goes; the
// worker goes on with that item, proven by what the preparation recorded of it. They share one set of folder
// syncs, so that a failed sync of a folder is known to both.
struct TransferEngine {
    std::shared_ptr<TransferQueue> queue;
    std::shared_ptr<SessionPool> sessions; // null when the worker was given
    std::shared_ptr<FolderSyncs> folderSyncs;
    // The mount table that the destination folders' volumes are looked up in, shared by worker and
    // coordinator: read once, and again only after a mount or an unmount.
    std::shared_ptr<MountTable> mounts;
    std::shared_ptr<TransferWorker> worker;
    // Declared last, so that it shuts down first when the engine goes.
    std::shared_ptr<TransferCoordinator> coordinator;

    // Reads the queue from the store (throws its error) and starts nothing.
    static TransferEngine assemble(TransferEngineSettings settings);
};

} // namespace quillmere
