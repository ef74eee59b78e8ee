#include "QuillmereTransfers/Disk/DestinationAccess.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadTestSupport.h"
#include "QuillmereTransfers/Disk/WorkArea/StagingFolder.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereTransfers/TransferEngine.h"
#include "support/FakeRemoteSession.h"
#include "support/HidingIdentityAttributes.h"
#include "support/InMemoryTransferQueueStore.h"
#include "support/LogRecorder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> sortedNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The assembled engine over a fake server and an in-memory queue with one instance that runs one attempt at
// a time, downloading into a private "Downloads" folder; its records go to `log`. Passes run when the test
// runs them.
struct EngineFixture {
    TemporaryDirectory folder;
    fs::path downloads = folder / "Downloads";
    std::shared_ptr<FakeRemoteServer> server = std::make_shared<FakeRemoteServer>();
    std::shared_ptr<LogRecorder> log = LogRecorder::make();
    ConnectionInstance instance = makeInstance(1);
    TransferEngine engine;

    EngineFixture() { fs::create_directory(downloads); }
    ~EngineFixture() {
        if (engine.coordinator) {
            engine.coordinator->shutdown();
        }
    }

    void assemble(TransferEngineSettings settings) {
        settings.store = std::make_shared<InMemoryTransferQueueStore>();
        settings.connect = server->connector();
        settings.systemLog = log;
        engine = TransferEngine::assemble(std::move(settings));
        engine.queue->addInstance(instance);
    }

    TransferJob enqueue(const std::string& name, const Bytes& contents) {
        server->addFile("/srv/" + name, contents);
        const TransferJob job = TransferJob::make(
            instance.id, "/srv/" + name, DownloadDestination{folderURL(downloads), std::nullopt, name},
            RemoteFileVersion{contents.size(), Date{700000000}}, RemoteEntryKind::file);
        engine.coordinator->enqueue({job});
        return job;
    }
    // Waits up to `limit` for every attempt to end.
    bool attemptsEnded(std::chrono::milliseconds limit = 20s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (engine.coordinator->runningAttempts() != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    TransferState stateOf(const TransferJob& job) const { return engine.queue->job(job.id).value().state; }
};

// The coordinator makes a job's partial item when the job is queued, and the worker's attempt goes on with
// it. Where the file system keeps neither generation nor birth time, only the run's record of the items it
// made tells the attempt that the item is the one the coordinator made: with a record of the worker's own,
// the attempt would start beside it and leave an empty partial item behind for good.
TEST(TransferEngineTests, WhereNothingProvesAnItemTheAttemptGoesOnWithTheItemPreparedAtEnqueue) {
    EngineFixture f;
    TransferEngineSettings settings;
    settings.identityAttributes = std::make_shared<HidingIdentityAttributes>(true, true);
    f.assemble(std::move(settings));
    const Bytes contents = patternBytes(300 * 1024);
    const TransferJob job = f.enqueue("report.pdf", contents);
    ASSERT_EQ(sortedNames(f.downloads).size(), 2u) << "a staging folder and a partial item when queued";
    ASSERT_TRUE(fs::is_regular_file(f.downloads / "report.pdf.partial"));

    f.engine.coordinator->tick();
    ASSERT_TRUE(f.attemptsEnded());

    EXPECT_TRUE(f.stateOf(job).is(TransferState::Case::completed));
    EXPECT_EQ(sortedNames(f.downloads), std::vector<std::string>{"report.pdf"});
    EXPECT_EQ(fileText(f.downloads / "report.pdf"), std::string(contents.begin(), contents.end()));
    EXPECT_FALSE(f.log->contains("Download started beside an unproven partial item"));
}

// Counts the syncs of one folder while they run; once armed, the next one waits until released.
class HeldFolderSync {
public:
    explicit HeldFolderSync(const fs::path& folder) : inode_(inodeOf(folder)) {}

    void sync(FolderSyncs::Kind kind, int fd) {
        struct stat status {};
        const bool watched =
            kind == FolderSyncs::Kind::folder && ::fstat(fd, &status) == 0 && status.st_ino == inode_;
        std::unique_lock lock(mutex_);
        if (watched) {
            ++running_;
            mostAtOnce_ = std::max(mostAtOnce_, running_);
            changed_.notify_all();
            if (std::exchange(armed_, false)) {
                holding_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
            }
        }
        lock.unlock();
        FolderSyncs::systemSync(kind, fd);
        lock.lock();
        if (watched) {
            --running_;
        }
    }
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    bool waitHolding() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return holding_; });
    }
    // Whether a second sync of the folder ran beside the held one within `limit`.
    bool secondRunsBeside(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return running_ > 1; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    int mostAtOnce() const {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

private:
    static ino_t inodeOf(const fs::path& folder) {
        struct stat status {};
        EXPECT_EQ(::stat(folder.c_str(), &status), 0);
        return status.st_ino;
    }

    const ino_t inode_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool holding_ = false;
    bool released_ = false;
    int running_ = 0;
    int mostAtOnce_ = 0;
};

// The coordinator's removals and the worker's publications in one folder share its syncs: a removal asked
// while a publication's sync of the folder runs waits for the next one instead of syncing beside it, so a
// burst of both costs one sync per round. The removal asks within milliseconds; half a second without a
// second sync beside the held one shows it waits.
TEST(TransferEngineTests, RemovalsAndPublicationsInOneFolderShareItsSyncs) {
    EngineFixture f;
    auto held = std::make_shared<HeldFolderSync>(f.downloads);
    TransferEngineSettings settings;
    settings.folderSync = [held](FolderSyncs::Kind kind, int fd) {
        held->sync(kind, fd);
    };
    // The attempt's next sync of the destination is the one that makes its publication durable.
    settings.observer = [held](StagingStep step) {
        if (step == StagingStep::publicationPlanned) {
            held->arm();
        }
    };
    f.assemble(std::move(settings));
    const TransferJob published = f.enqueue("a.bin", patternBytes(1000, 1));
    const TransferJob removed = f.enqueue("b.bin", patternBytes(1000, 2)); // waits: one attempt at a time

    std::optional<std::jthread> removal;
    const struct ReleaseAtExit {
        HeldFolderSync& held;
        ~ReleaseAtExit() { held.release(); } // before the removal is joined, on every way out
    } releaseAtExit{*held};
    f.engine.coordinator->tick();
    ASSERT_TRUE(held->waitHolding());
    removal.emplace([&] { f.engine.coordinator->remove(removed.id); });
    EXPECT_FALSE(held->secondRunsBeside(500ms)) << "the removal synced the folder beside the publication";
    held->release();
    removal.reset();
    ASSERT_TRUE(f.attemptsEnded());

    EXPECT_TRUE(f.stateOf(published).is(TransferState::Case::completed));
    EXPECT_FALSE(f.engine.queue->job(removed.id));
    EXPECT_EQ(held->mostAtOnce(), 1);
    EXPECT_EQ(sortedNames(f.downloads), std::vector<std::string>{"a.bin"});
}

// A selection of many files is queued as many jobs, whose staging folders are prepared at once. Where a sync
// of the destination's whole file system covers every sync on it, their preparations share such syncs and
// make none of their own; elsewhere each makes its own, as a single job's does. Either way every partial
// item is there when the enqueue returns, and every download completes into its own name with nothing of the
// engine's left beside it.
TEST(TransferEngineTests, ASelectionsPreparationsShareTheFileSystemsSyncsWhereItsSyncCoversThem) {
    EngineFixture f;
    const auto kinds = std::make_shared<std::vector<FolderSyncs::Kind>>();
    const auto mutex = std::make_shared<std::mutex>();
    TransferEngineSettings settings;
    settings.folderSync = [kinds, mutex](FolderSyncs::Kind kind, int fd) {
        {
            std::lock_guard lock(*mutex);
            kinds->push_back(kind);
        }
        FolderSyncs::systemSync(kind, fd);
    };
    f.assemble(std::move(settings));
    constexpr std::size_t count = 20;
    std::vector<TransferJob> jobs;
    for (std::size_t index = 0; index < count; ++index) {
        const std::string name = "file" + std::to_string(index) + ".bin";
        const Bytes contents = patternBytes(3000 + index, static_cast<std::uint8_t>(index));
        f.server->addFile("/srv/" + name, contents);
        jobs.push_back(TransferJob::make(
            f.instance.id, "/srv/" + name, DownloadDestination{folderURL(f.downloads), std::nullopt, name},
            RemoteFileVersion{contents.size(), Date{700000000}}, RemoteEntryKind::file));
    }
    f.engine.coordinator->enqueue(jobs);
    std::vector<FolderSyncs::Kind> made;
    {
        std::lock_guard lock(*mutex);
        made = *kinds;
        kinds->clear();
    }
    const auto countOf = [&made](FolderSyncs::Kind kind) {
        return std::count(made.begin(), made.end(), kind);
    };
    const std::optional<DestinationVolume> volume = DestinationAccess::volumeOf(folderURL(f.downloads));
    ASSERT_TRUE(volume);
    if (FolderSyncs::coversEverySync(volume->fileSystem)) {
        EXPECT_GT(countOf(FolderSyncs::Kind::fileSystem), 0) << volume->fileSystem;
        EXPECT_EQ(countOf(FolderSyncs::Kind::folder) + countOf(FolderSyncs::Kind::file), 0)
            << volume->fileSystem;
    } else {
        EXPECT_EQ(countOf(FolderSyncs::Kind::fileSystem), 0) << volume->fileSystem;
        EXPECT_GE(countOf(FolderSyncs::Kind::folder), static_cast<long>(count)) << volume->fileSystem;
    }
    for (std::size_t index = 0; index < count; ++index) {
        EXPECT_TRUE(fs::is_regular_file(f.downloads / ("file" + std::to_string(index) + ".bin.partial")));
    }

    while (std::any_of(jobs.begin(), jobs.end(), [&](const TransferJob& job) {
        return !f.stateOf(job).is(TransferState::Case::completed) &&
               !f.stateOf(job).is(TransferState::Case::needsAttention);
    })) {
        f.engine.coordinator->tick();
        ASSERT_TRUE(f.attemptsEnded());
    }
    std::vector<std::string> expected;
    for (std::size_t index = 0; index < count; ++index) {
        const std::string name = "file" + std::to_string(index) + ".bin";
        EXPECT_TRUE(f.stateOf(jobs[index]).is(TransferState::Case::completed)) << name;
        const Bytes contents = patternBytes(3000 + index, static_cast<std::uint8_t>(index));
        EXPECT_EQ(fileText(f.downloads / name), std::string(contents.begin(), contents.end())) << name;
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sortedNames(f.downloads), expected);
}

// The folder path, refused while `refusing` is set: a disk that does not answer for a moment.
class FlickeringResolver final : public DestinationResolver {
public:
    std::atomic<bool> refusing = false;

    URL resolve(const DownloadDestination& destination) override {
        if (refusing) {
            throw DownloadError::invalidDestination();
        }
        return destination.directory;
    }
    bool startAccessing(const URL&) override { return false; }
    void stopAccessing(const URL&) noexcept override {}
};

// A job completes, and its staging folder cannot be removed at that moment (a probe cut short left an item
// in it, and then the folder does not answer): nothing of the engine's stays beside the download for good,
// since the next start removes it.
TEST(TransferEngineTests, ACompletedJobsStagingFolderThatCouldNotGoIsRemovedAtTheNextStart) {
    TemporaryDirectory folder;
    const fs::path downloads = folder / "Downloads";
    fs::create_directory(downloads);
    const auto store = std::make_shared<InMemoryTransferQueueStore>();
    const auto server = std::make_shared<FakeRemoteServer>();
    server->addFile("/srv/report.pdf", patternBytes(3000));
    const auto resolver = std::make_shared<FlickeringResolver>();
    const auto log = LogRecorder::make();
    const auto assemble = [&](StagingObserver observer) {
        TransferEngineSettings settings;
        settings.store = store;
        settings.connect = server->connector();
        settings.destinationResolver = resolver;
        settings.systemLog = log;
        settings.observer = std::move(observer);
        return TransferEngine::assemble(std::move(settings));
    };
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = TransferJob::make(
        instance.id, "/srv/report.pdf", DownloadDestination{folderURL(downloads), std::nullopt, "report.pdf"},
        RemoteFileVersion{3000, Date{700000000}}, RemoteEntryKind::file);
    {
        // Once published, the next look at the folder is the clean-up's.
        TransferEngine first = assemble([&](StagingStep step) {
            if (step == StagingStep::published) {
                writeFileAtomically(pathOf(DownloadWorkArea::stagingFolder(job.id, folderURL(downloads))) /
                                        std::string(StagingFolder::probeName),
                                    "");
                resolver->refusing = true;
            }
        });
        first.queue->addInstance(instance);
        first.coordinator->enqueue({job});
        first.coordinator->tick();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (first.coordinator->runningAttempts() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(first.queue->job(job.id).value().state.is(TransferState::Case::completed));
        ASSERT_TRUE(log->contains("Completed download staging cleanup failed"));
        ASSERT_EQ(sortedNames(downloads).size(), 2u) << "the staging folder stays beside the download";
        first.coordinator->shutdown();
    }
    resolver->refusing = false;

    TransferEngine next = assemble({});
    next.coordinator->tick();
    EXPECT_EQ(sortedNames(downloads), std::vector<std::string>{"report.pdf"});
    const Bytes served = patternBytes(3000);
    EXPECT_EQ(fileText(downloads / "report.pdf"), std::string(served.begin(), served.end()));
    next.coordinator->shutdown();
}

} // namespace
} // namespace quillmere::testing
