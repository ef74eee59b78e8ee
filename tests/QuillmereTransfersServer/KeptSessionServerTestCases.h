/*
 * Drives the whole download engine against a real server while counting the sessions made, the
 * sessions still open and the attempts of each job. The census wraps the connector given to the
 * session pool, and the pool is shared by the download worker and the coordinator. A test calls
 * start once, which builds the worker and the coordinator around the queue, then download, which
 * enqueues jobs and blocks until the set has finished. The counts then show whether sessions were
 * reused, kept or closed.
 */
#pragma once

#include "DownloadServerTestCases.h"
#include "QuillmereTransfers/Coordinator/TransferCoordinator.h"
#include "QuillmereTransfers/Download/SessionPool.h"
#include "support/InMemoryTransferQueueStore.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

// Sessions kept between the jobs of a connection instance, through the whole engine against each server.
namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Counts the sessions a connector made and how many of them are still open.
class SessionCensus {
public:
    // The returned connector holds a plain pointer to the census, so the census must outlive it
    // and whatever stores it.
    RemoteConnector wrap(RemoteConnector connect) {
        return [this, connect = std::move(connect)](const ConnectionProfile& profile, std::stop_token stop) {
            // Connects before taking the lock, so logins can run side by side. A connect that
            // throws leaves both counts as they were.
            auto session = std::make_shared<Observed>(connect(profile, stop), *this);
            std::lock_guard lock(mutex_);
            ++made_;
            ++open_;
            return std::shared_ptr<RemoteSession>(session);
        };
    }
    int made() const {
        std::lock_guard lock(mutex_);
        return made_;
    }
    int open() const {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    // Passes each call on to the real session; close is the one call that also changes the count.
    class Observed final : public RemoteSession {
    public:
        Observed(std::shared_ptr<RemoteSession> inner, SessionCensus& census)
            : inner_(std::move(inner)), census_(census) {}
        std::string canonicalPath(const std::string& path, std::stop_token stop) override {
            return inner_->canonicalPath(path, stop);
        }
        std::vector<RemoteEntry> listDirectory(const std::string& path, std::stop_token stop) override {
            return inner_->listDirectory(path, stop);
        }
        RemoteEntry attributes(const std::string& path, std::stop_token stop) override {
            return inner_->attributes(path, stop);
        }
        std::shared_ptr<RemoteReadableFile> openFile(const std::string& path, std::stop_token stop) override {
            return inner_->openFile(path, stop);
        }
        bool supportsConcurrentRequests() const override { return inner_->supportsConcurrentRequests(); }
        // An aborted session still counts as open until it is closed.
        void abort() noexcept override { inner_->abort(); }
        // The inner session is closed before the lock is taken, so a slow close doesn't hold up
        // the counts. A second close takes nothing off, thanks to closed_. A session destroyed
        // without close stays in the open count, so a forgotten close shows up in the tests.
        void close() noexcept override {
            inner_->close();
            std::lock_guard lock(census_.mutex_);
            if (!closed_) {
                closed_ = true;
                --census_.open_;
            }
        }

    private:
        std::shared_ptr<RemoteSession> inner_;
        // The census must outlive each session it has wrapped.
        SessionCensus& census_;
        bool closed_ = false; // guarded by the census's mutex
    };

    mutable std::mutex mutex_;
    int made_ = 0;
    int open_ = 0;
};

// Counts the attempts of each job.
class CountingWorker final : public TransferWorker {
public:
    explicit CountingWorker(std::shared_ptr<TransferWorker> inner) : inner_(std::move(inner)) {}
    // Counts the attempt before running it, so one that throws or fails is counted too. The lock
    // is dropped before the inner run; held any longer, it would force parallel jobs to go one at
    // a time.
    DownloadResult run(const TransferJob& job, const ConnectionProfile& profile,
                       const DownloadProgressHandler& progress, std::stop_token stop) override {
        {
            std::lock_guard lock(mutex_);
            ++attempts_[job.id];
        }
        return inner_->run(job, profile, progress, std::move(stop));
    }
    int attempts(const UUID& jobID) const {
        std::lock_guard lock(mutex_);
        const auto entry = attempts_.find(jobID);
        // A job that was never run reports 0.
        return entry == attempts_.end() ? 0 : entry->second;
    }

private:
    std::shared_ptr<TransferWorker> inner_;
    mutable std::mutex mutex_;
    std::unordered_map<UUID, int> attempts_;
};

// Members are destroyed in reverse order, so the pool goes before the census that its connector
// points to. Keep the census declared first.
class KeptSessionServerTests : public ::testing::TestWithParam<TestServer> {
protected:
    const TestServers& servers = TestServers::get();
    TemporaryDirectory directory;
    fs::path destination = directory / "Downloads";
    ServerConnection connection{GetParam()};
    SessionCensus census;
    // The census sees the sessions made through the pool's connector; the bare connection.connect
    // that start gives the worker is not counted.
    std::shared_ptr<SessionPool> pool = std::make_shared<SessionPool>(census.wrap(connection.connect));
    std::shared_ptr<TransferQueue> queue =
        std::make_shared<TransferQueue>(std::make_shared<InMemoryTransferQueueStore>());
    // Null until start has run, like the coordinator.
    std::shared_ptr<CountingWorker> worker;
    ConnectionInstance instance;
    // The coordinator's records.
    std::shared_ptr<LogRecorder> log = LogRecorder::make();
    std::unique_ptr<TransferCoordinator> coordinator;

    // Call this before download, which needs both the instance and the coordinator set here. The
    // limit belongs to the connection instance and bounds the sessions its jobs use at once.
    void start(std::int64_t limit) {
        fs::create_directory(destination);
        instance = ConnectionInstance(UUID::random(), connection.profile, limit);
        queue->addInstance(instance);
        DownloadWorkerSettings workerSettings;
        workerSettings.sessions = pool;
        worker = std::make_shared<CountingWorker>(TransferWorker::downloading(
            std::make_shared<DownloadWorker>(connection.connect, workerSettings)));
        TransferCoordinatorSettings settings;
        // This must be the same pool as the worker's; with another one, shutting down the
        // coordinator would not bring the census to 0.
        settings.sessions = pool;
        settings.logger = log->logger("transfers");
        coordinator = std::make_unique<TransferCoordinator>(queue, worker, settings);
        coordinator->start(false);
    }
    // Ends the coordinator while the queue, pool, census and log it works with are still alive.
    void TearDown() override { coordinator.reset(); }

    // Downloads served files of the "many" folder as one job each and waits for the set to finish.
    std::vector<UUID> download(const std::vector<std::string>& names) {
        std::vector<TransferJob> requests;
        for (const std::string& name : names) {
            requests.push_back(TransferJob::make(
                instance.id, servers.remotePath(GetParam(), servers.manyFilesFolder() + "/d00/e00/" + name),
                DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, name},
                std::nullopt, RemoteEntryKind::file));
        }
        const std::vector<UUID> ids = coordinator->enqueue(requests);
        const auto finished = coordinator->finished().take(120s);
        // Only non-fatal checks are possible here, because GoogleTest's ASSERT macros need a
        // function that returns void. A timeout is therefore reported and the IDs are still
        // returned.
        EXPECT_TRUE(finished);
        if (finished) {
            EXPECT_EQ(finished->completed.size(), names.size());
            for (const TransferJob& stopped : finished->stopped) {
                ADD_FAILURE() << stopped.remotePath << ": " << stopped.statusDetail.value_or("");
            }
        }
        return ids;
    }
    // Pads the number to two digits: fileNames(2, 9) gives f09.bin and f10.bin.
    static std::vector<std::string> fileNames(int count, int first = 0) {
        std::vector<std::string> names;
        for (int index = first; index < first + count; ++index) {
            names.push_back((index < 10 ? "f0" : "f") + std::to_string(index) + ".bin");
        }
        return names;
    }
};

TEST_P(KeptSessionServerTests, TwentyJobsAtALimitOfTwoConnectTwice) {
    start(2);
    download(fileNames(20));
    // Twenty jobs, f00.bin to f19.bin, over two sessions: a third connect would mean that a job
    // did not reuse a kept one.
    EXPECT_EQ(census.made(), 2);
    EXPECT_EQ(census.open(), 2) << "both are kept for the instance's next jobs";
    coordinator->shutdown();
    EXPECT_EQ(census.open(), 0);
}

// Each half first checks that one session is open, so that the 0 that follows is the work of the
// change or the removal.
TEST_P(KeptSessionServerTests, AChangedProfileOrARetiredInstanceClosesItsKeptSessions) {
    start(1);
    const std::vector<UUID> first = download(fileNames(1));
    ASSERT_EQ(census.open(), 1);
    ConnectionProfile renamed = connection.profile;
    renamed.name += " (renamed)";
    queue->updateProfile(renamed);
    // Checked with no wait, so the sessions must be closed by the time updateProfile returns.
    EXPECT_EQ(census.open(), 0);

    const std::vector<UUID> second = download(fileNames(1, 1));
    // One session from before the rename and one after it: the second job could not reuse the
    // closed one.
    EXPECT_EQ(census.made(), 2);
    ASSERT_EQ(census.open(), 1);
    // Both finished jobs go first, so the instance is retired with none of its jobs left in the
    // queue.
    for (const UUID& id : {first[0], second[0]}) {
        coordinator->remove(id);
    }
    queue->removeInstance(instance.id);
    EXPECT_EQ(census.open(), 0);
}

} // namespace
} // namespace quillmere
