/*
 * Checks the settings, fills in defaults, then builds the engine's parts in the order in which
 * they depend on each other. The queue comes first, so an error from reading the store ends the
 * assembly before any worker exists. Clock, destination resolver, mount table and folder syncs are
 * created once and passed on to both the download worker and the coordinator. The coordinator is
 * built last because it takes the finished queue and worker.
 */
#include "QuillmereTransfers/TransferEngine.h"

#include "QuillmereLogging/AppLogger.h"

#include <stdexcept>

namespace quillmere {

TransferEngine TransferEngine::assemble(TransferEngineSettings settings) {
    if (!settings.store) {
        throw std::invalid_argument("the transfer engine needs a queue store");
    }
    if (!settings.worker && !settings.connect) {
        throw std::invalid_argument("the transfer engine needs a connector or a worker");
    }
    const std::shared_ptr<const Clock> clock = settings.clock ? settings.clock : SystemClock::shared();
    const std::shared_ptr<DestinationResolver> destinations =
        settings.destinationResolver ? settings.destinationResolver : DestinationResolver::folderPath();

    TransferEngine engine;
    engine.queue = std::make_shared<TransferQueue>(std::move(settings.store));
    engine.folderSyncs = std::make_shared<FolderSyncs>(std::move(settings.folderSync));
    engine.mounts = std::make_shared<MountTable>();

    engine.worker = std::move(settings.worker);
    if (!engine.worker) {
        // Connections are kept between attempts, so that many small downloads do not log in once each.
        SessionPoolSettings poolSettings;
        poolSettings.clock = clock;
        // The pool gets a copy of the connector, because the download worker takes the original by
        // move further down; moving it here would leave that worker an empty one.
        engine.sessions = std::make_shared<SessionPool>(settings.connect, poolSettings);
        DownloadWorkerSettings workerSettings;
        workerSettings.checkpointInterval = settings.checkpointInterval;
        workerSettings.clock = clock;
        workerSettings.destinationResolver = destinations;
        workerSettings.mounts = engine.mounts;
        workerSettings.sessions = engine.sessions;
        workerSettings.observer = std::move(settings.observer);
        workerSettings.folderSyncs = engine.folderSyncs;
        workerSettings.identityAttributes = settings.identityAttributes;
        workerSettings.logger = AppLogger("downloads", settings.logWriter, settings.systemLog);
        engine.worker = TransferWorker::downloading(
            std::make_shared<DownloadWorker>(std::move(settings.connect), std::move(workerSettings)));
    }
    // Wrapping comes after the worker is chosen, so it applies to a given worker as well as to the
    // built one, and the coordinator runs whatever the wrapper returns.
    if (settings.wrapWorker) {
        engine.worker = settings.wrapWorker(engine.worker);
    }

    TransferCoordinatorSettings coordinatorSettings;
    coordinatorSettings.clock = clock;
    coordinatorSettings.keepAwake = std::move(settings.keepAwake);
    coordinatorSettings.progressPublisher = std::move(settings.progressPublisher);
    coordinatorSettings.destinationResolver = destinations;
    coordinatorSettings.mounts = engine.mounts;
    // Null when a worker was given, since the pool is created only along with the download worker.
    coordinatorSettings.sessions = engine.sessions;
    coordinatorSettings.folderSyncs = engine.folderSyncs;
    coordinatorSettings.identityAttributes = settings.identityAttributes;
    coordinatorSettings.logger = AppLogger("transfers", settings.logWriter, settings.systemLog);
    engine.coordinator =
        std::make_shared<TransferCoordinator>(engine.queue, engine.worker, coordinatorSettings);
    return engine;
}

} // namespace quillmere
