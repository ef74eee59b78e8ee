/*
 * Gives the coordinator tests a complete surrounding in which only the attempts run on their own.
 * A test queues jobs through the fixture, runs a pass, and then tells the fake worker how each
 * attempt ends. The attempts end on other threads, so the test waits until none is running before
 * it reads the queue. The hooks let a test act inside a pass, at points it could not reach by
 * timing.
 */
#pragma once

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereTransfers/Coordinator/TransferCoordinator.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "support/Eventually.h"
#include "support/FakeKeepAwake.h"
#include "support/FakeWorker.h"
#include "support/InMemoryTransferQueueStore.h"
#include "support/TemporaryDirectory.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quillmere::testing {

// The names in the folder open as `fd`, as a test's sync sees them.
inline std::vector<std::string> folderNamesOf(int fd) {
    // The path leads to the folder the descriptor holds open, whatever name it has by now;
    // descriptor 7 is opened as /proc/self/fd/7.
    return LocalFolder::open("/proc/self/fd/" + std::to_string(fd)).names();
}

// A coordinator over an in-memory queue with one instance, a manual clock, the fake worker and a fake
// keep-awake; destinations are folders in a private temporary directory. Tests run passes with tick().
struct CoordinatorFixture {
    // Declared first and so destroyed last: the directory is still there while everything below it
    // is torn down.
    TemporaryDirectory folder;
    std::shared_ptr<InMemoryTransferQueueStore> store = std::make_shared<InMemoryTransferQueueStore>();
    std::shared_ptr<TransferQueue> queue = std::make_shared<TransferQueue>(store);
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date{800000000.5});
    std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
    std::shared_ptr<FakeKeepAwake> keepAwake = std::make_shared<FakeKeepAwake>();
    ConnectionInstance instance;
    std::function<void(const TransferAttempt&)> claimedHook;
    std::function<void()> passHook;
    std::unique_ptr<TransferCoordinator> coordinator;

    explicit CoordinatorFixture(std::int64_t limit = 1,
                                std::chrono::nanoseconds pulseInterval = std::chrono::milliseconds(500))
        : instance(makeInstance(limit)) {
        queue->addInstance(instance);
        TransferCoordinatorSettings settings;
        settings.clock = clock;
        settings.keepAwake = keepAwake;
        settings.pulseInterval = pulseInterval;
        // Captures the fixture and not the hook, so a test can set claimedHook after construction.
        // The check is needed because calling an empty std::function throws.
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
    // The coordinator goes first, while the hooks that its settings reach through this fixture
    // still exist.
    ~CoordinatorFixture() { coordinator.reset(); }

    std::filesystem::path destinationFolder(const std::string& name = "Downloads") const {
        // Creates the folder again if it is missing, so a test that moves it away must take the
        // path beforehand.
        const auto path = folder / name;
        std::filesystem::create_directories(path);
        return path;
    }
    TransferJob request(const std::string& name, const ConnectionInstance* on = nullptr,
                        const std::string& folderName = "Downloads") const {
        TransferJob job = makeJob((on ? *on : instance).id, "/srv/" + name, name, 1000);
        job.destination = DownloadDestination{URL::fileURL(destinationFolder(folderName).string(), true),
                                              std::nullopt, name};
        return job;
    }
    // Returns the job as requested, not as the queue now holds it; later states have to be read
    // through its id.
    TransferJob enqueue(const std::string& name, const ConnectionInstance* on = nullptr) {
        TransferJob job = request(name, on);
        coordinator->enqueue({job});
        return job;
    }
    std::filesystem::path stagingFolder(const TransferJob& job) const {
        return std::filesystem::path(
            DownloadWorkArea::stagingFolder(job.id, job.destination.directory).fileSystemPath().value());
    }
    TransferState stateOf(const UUID& jobID) const { return queue->job(jobID).value().state; }
    bool has(const UUID& jobID) const { return queue->job(jobID).has_value(); }
    // A job that has left the queue counts as settled too.
    bool settled(const UUID& jobID) const {
        const auto job = queue->job(jobID);
        return !job || !job->state.hasActiveAttempt();
    }
    // Idle means no running attempt; jobs may still be queued. On a timeout the assertion leaves
    // only this helper, and the test body goes on.
    void waitIdle() {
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
