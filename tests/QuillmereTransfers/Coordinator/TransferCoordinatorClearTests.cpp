#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Disk/FolderSyncs.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadTestSupport.h"
#include "TransferCoordinatorTestSupport.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

// Clearing a completed job (Clear Finished): its staging folder went without a sync when it completed, and
// the clearing makes that absence durable where it can; nothing it meets keeps the job in the list.
namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The system's syncs, failing as the test says, noting the names that each sync of a folder saw.
class ScriptedSyncs {
public:
    // The next syncs fail with these error numbers, in order (0: the sync succeeds).
    void failNext(std::vector<int> errors) {
        std::lock_guard lock(mutex_);
        next_.assign(errors.begin(), errors.end());
    }
    // Every sync fails with `error` from now on (0: none).
    void failEvery(int error) {
        std::lock_guard lock(mutex_);
        every_ = error;
    }
    // What each folder sync that succeeded saw, since the last call.
    std::vector<std::set<std::string>> takeSyncedFolders() {
        std::lock_guard lock(mutex_);
        return std::exchange(synced_, {});
    }

    std::shared_ptr<FolderSyncs> syncs() {
        return std::make_shared<FolderSyncs>([this](FolderSyncs::Kind kind, int fd) {
            std::unique_lock lock(mutex_);
            int error = every_;
            if (!next_.empty()) {
                error = next_.front();
                next_.pop_front();
            }
            if (error != 0) {
                throw std::system_error(error, std::generic_category(), "fsync");
            }
            if (kind == FolderSyncs::Kind::folder) {
                const std::vector<std::string> names = folderNamesOf(fd);
                synced_.emplace_back(names.begin(), names.end());
            }
            lock.unlock();
            FolderSyncs::systemSync(kind, fd);
        });
    }

private:
    std::mutex mutex_;
    std::deque<int> next_;
    int every_ = 0;
    std::vector<std::set<std::string>> synced_;
};

// The fixture's coordinator over `syncs`, and a job it has completed through a real staging folder: its
// download published as "a.bin", holding "downloaded", and the staging folder removed without a sync.
struct CompletedJob {
    ScriptedSyncs scripted; // outlives the coordinator, whose syncs call it
    CoordinatorFixture f;
    std::shared_ptr<FolderSyncs> syncs = scripted.syncs();
    TransferJob job;
    std::string stagingName;
    std::string publishedManifest; // the staging folder's manifest once the download was published (its plan)

    CompletedJob() {
        TransferCoordinatorSettings settings;
        settings.clock = f.clock;
        settings.folderSyncs = syncs;
        f.coordinator.reset();
        f.coordinator = std::make_unique<TransferCoordinator>(f.queue, f.worker, settings);
        f.coordinator->setKeepAwake(false);
        job = f.enqueue("a.bin");
        stagingName = f.stagingFolder(job).filename().string();
        f.tickAndWait({job.id});
        f.worker->finish(job.id, [this](const TransferJob& job, const DownloadProgressHandler&) {
            DownloadWorkArea work = DownloadWorkArea::prepare(job, job.destination.directory, {}, syncs);
            std::ofstream(work.payloadURL().fileSystemPath().value()) << "downloaded";
            work.manifest().entries[0].complete = true;
            const URL published = work.publish("a.bin").value();
            publishedManifest = encodeManifest(newestRecord(f.stagingFolder(job)).value());
            return DownloadResult{published, job.remoteVersion.value(), 0, {}};
        });
        f.waitIdle();
        EXPECT_TRUE(f.stateOf(job.id).is(TransferState::Case::completed));
        EXPECT_FALSE(fs::exists(f.stagingFolder(job)));
        scripted.takeSyncedFolders();
    }

    void expectPublishedDownloadKept() const {
        EXPECT_EQ(readFile(f.destinationFolder() / "a.bin"), "downloaded");
    }
};

// What the destination holds, besides the published download, by name.
std::set<std::string> leftIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        if (item.path().filename() != "a.bin") {
            names.insert(item.path().filename().string());
        }
    }
    return names;
}

TEST(TransferCoordinatorClearTest, AClearedJobGoesWhateverItsCleanUpMeets) {
    for (const int error : {ENOSPC, EDQUOT, EIO, ENOTCONN, ESTALE, EACCES, EPERM, EROFS}) {
        SCOPED_TRACE(std::strerror(error));
        CompletedJob c;
        c.scripted.failEvery(error);

        EXPECT_NO_THROW(c.f.coordinator->remove(c.job.id));

        EXPECT_FALSE(c.f.has(c.job.id));
        c.expectPublishedDownloadKept();
    }
}

// Only a failed sync on the folder's file system can have dropped the staging folder's removal: there its
// name is taken again and freed before the sync that saves its absence; elsewhere one sync does, and sees the
// name already gone.
TEST(TransferCoordinatorClearTest, TheStagingNameIsTakenAgainOnlyWhereASyncFailed) {
    enum class Failure { none, before, ofTheClearing };
    const struct {
        const char* name;
        Failure failure;
    } cases[] = {
        {"no sync has failed", Failure::none},
        {"a sync of another folder on its file system failed before", Failure::before},
        {"the clearing's own sync failed", Failure::ofTheClearing},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        CompletedJob c;
        if (each.failure == Failure::before) {
            const LocalFolder other = LocalFolder::open(c.f.destinationFolder("Other").string());
            c.scripted.failNext({EIO});
            EXPECT_THROW(c.syncs->sync(other, c.syncs->mark(other)), std::system_error);
        } else if (each.failure == Failure::ofTheClearing) {
            c.scripted.failNext({EIO});
        }

        c.f.coordinator->remove(c.job.id);

        EXPECT_FALSE(c.f.has(c.job.id));
        const std::vector<std::set<std::string>> synced = c.scripted.takeSyncedFolders();
        if (each.failure == Failure::none) {
            ASSERT_EQ(synced.size(), 1u) << "one sync of the destination, and nothing made again";
            EXPECT_FALSE(synced.front().contains(c.stagingName));
        } else {
            ASSERT_EQ(synced.size(), 2u);
            EXPECT_TRUE(synced.front().contains(c.stagingName)) << "the name was not taken again";
            EXPECT_FALSE(synced.back().contains(c.stagingName)) << "the last sync must save its absence";
        }
        EXPECT_TRUE(leftIn(c.f.destinationFolder()).empty());
        c.expectPublishedDownloadKept();
    }
}

// A clearing whose clean-up could not be made durable leaves a staging folder that a power loss may bring
// back, with the manifest of the published download: the sweep removes it and keeps the download.
TEST(TransferCoordinatorClearTest, TheSweepRemovesWhatAFailedClearingLeftAndKeepsTheDownload) {
    CompletedJob c;
    c.scripted.failEvery(EIO);
    c.f.coordinator->remove(c.job.id);
    ASSERT_FALSE(c.f.has(c.job.id));
    c.scripted.failEvery(0);
    // What the power loss brings back: the folder and its last durable manifest.
    const fs::path staging = c.f.destinationFolder() / c.stagingName;
    fs::create_directories(staging);
    writeFileAtomically(staging / "manifest.json", c.publishedManifest);
    ASSERT_TRUE(decodeManifest(c.publishedManifest).plannedDestination);

    c.f.clock->advance(TransferCoordinator::sweepInterval + 1s);
    c.f.coordinator->tick();

    EXPECT_TRUE(leftIn(c.f.destinationFolder()).empty());
    c.expectPublishedDownloadKept();
}

} // namespace
} // namespace quillmere::testing
