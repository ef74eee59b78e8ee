#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/RetryPolicy.h"
#include "TransferCoordinatorTestSupport.h"

#include <fstream>
#include <functional>
#include <utility>

namespace quillmere::testing {
namespace {

using Case = TransferState::Case;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Claims the job behind the coordinator's back, as an attempt whose thread ended without settling it.
UUID orphanAttempt(CoordinatorFixture& f) {
    return f.queue->claimAttempts(f.clock->now()).at(0).id;
}

TEST(TransferCoordinatorRecoveryTest, SettlesActiveJobsThatHaveNoAttemptRunning) {
    CoordinatorFixture f(3);
    const TransferJob transferring = f.enqueue("a.bin");
    const TransferJob pausing = f.enqueue("b.bin");
    const TransferJob removing = f.enqueue("c.bin");
    f.queue->claimAttempts(f.clock->now());
    ASSERT_TRUE(f.queue->pause(pausing.id));
    ASSERT_TRUE(f.queue->remove(removing.id));
    ASSERT_TRUE(fs::is_directory(f.stagingFolder(removing)));

    f.coordinator->tick();

    const TransferJob recovered = f.queue->job(transferring.id).value();
    EXPECT_TRUE(recovered.state.is(Case::waitingToRetry));
    EXPECT_EQ(recovered.statusDetail, std::string(TransferCoordinator::recoveryDetail));
    EXPECT_EQ(recovered.consecutiveFailureCount, 1u);
    EXPECT_EQ(f.stateOf(pausing.id), TransferState::paused());
    EXPECT_FALSE(f.has(removing.id));
    EXPECT_FALSE(fs::exists(f.stagingFolder(removing)));
}

TEST(TransferCoordinatorRecoveryTest, ARecoveredAttemptWaitsByItsFailureCount) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    orphanAttempt(f);
    f.coordinator->tick();
    const TransferState state = f.stateOf(job.id);
    ASSERT_TRUE(state.is(Case::waitingToRetry));
    EXPECT_EQ(state.retry()->reason, RetryReason::connectionLost);
    EXPECT_DOUBLE_EQ(state.retry()->at.secondsSince(f.clock->now()), 5.0);
    EXPECT_EQ(f.worker->starts(job.id), 0);
}

TEST(TransferCoordinatorRecoveryTest, AnUnreachableRemovalBecomesInterrupted) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    orphanAttempt(f);
    ASSERT_TRUE(f.queue->remove(job.id));
    fs::rename(f.destinationFolder(), f.folder / "Moved");
    f.coordinator->tick();
    const TransferJob interrupted = f.queue->job(job.id).value();
    EXPECT_TRUE(interrupted.state.isInterruptedRemoval());
    EXPECT_TRUE(interrupted.statusDetail.has_value());
}

// A staging folder with a manifest for a job that the queue does not know.
fs::path orphanStaging(const CoordinatorFixture& f, const std::string& folderName) {
    const TransferJob stranger = f.request("stranger.bin", nullptr, folderName);
    DownloadWorkArea::prepare(stranger, stranger.destination.directory);
    return f.stagingFolder(stranger);
}

TEST(TransferCoordinatorSweepTest, RemovesOnlyStagingFoldersOfUnknownJobs) {
    CoordinatorFixture f;
    const TransferJob known = f.enqueue("a.bin");
    const fs::path orphan = orphanStaging(f, "Downloads");
    const fs::path downloads = f.destinationFolder();
    const std::string lookalike = ".quillmere-" + UUID::random().uuidString() + ".download";
    std::ofstream(downloads / lookalike) << "not a staging folder";
    const std::string linked = ".quillmere-" + UUID::random().uuidString() + ".download";
    const fs::path linkTarget = orphanStaging(f, "Elsewhere");
    fs::create_directory_symlink(linkTarget, downloads / linked);
    // A crash between making a payload and the first save leaves it empty and without a manifest; a
    // published download may carry a staging folder's name and a "payload" of its own.
    const auto stagingName = [] {
        return ".quillmere-" + UUID::random().uuidString() + ".download";
    };
    const fs::path unsaved = downloads / stagingName();
    fs::create_directory(unsaved);
    std::ofstream(unsaved / "payload").close();
    const fs::path published = downloads / stagingName();
    fs::create_directory(published);
    std::ofstream(published / "payload") << "data";

    f.coordinator->setKeepAwake(false);
    f.coordinator->pause(known.id);
    f.coordinator->tick(); // the first pass sweeps

    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_FALSE(fs::exists(unsaved));
    EXPECT_TRUE(fs::is_regular_file(published / "payload"));
    EXPECT_TRUE(fs::is_directory(f.stagingFolder(known)));
    EXPECT_TRUE(fs::is_regular_file(downloads / lookalike));
    EXPECT_TRUE(fs::is_symlink(downloads / linked));
    EXPECT_TRUE(fs::is_directory(linkTarget));
}

TEST(TransferCoordinatorSweepTest, SweepsHourlyAndRemembersDepartedFolders) {
    CoordinatorFixture f;
    f.coordinator->setKeepAwake(false);
    f.coordinator->tick(); // the first sweep

    TransferJob departed = f.request("gone.bin", nullptr, "Departed");
    f.coordinator->enqueue({departed});
    f.coordinator->remove(departed.id);
    const fs::path orphan = orphanStaging(f, "Departed");

    f.clock->advance(3599s);
    f.coordinator->tick();
    EXPECT_TRUE(fs::exists(orphan));
    f.clock->advance(2s);
    f.coordinator->tick();
    EXPECT_FALSE(fs::exists(orphan));
}

// What a completed download leaves when its staging folder outlives it (the clean-up was lost to a crash or
// a power cut) with a manifest that does not record the publication, as downloads before this record did:
// the temporary name and the identity of the payload. The user then deletes the download, and an item of
// theirs takes the old temporary name and, with it, the inode the payload had: the manifest is rewritten to
// name that inode, as the file system hands freed ones out again. Nothing may touch the user's item.
TEST(TransferCoordinatorSweepTest, AStagingFolderThatOutlivedItsDownloadNeverCostsAnItemThatTookItsInode) {
    struct Case {
        const char* name;
        bool birthRecorded; // the identity carries a birth time (another one than the new item's)
        bool jobCleared;    // the job left the queue too
        bool folderItem;    // the user's item is a folder with contents
    };
    const Case cases[] = {
        {"completed job, file", true, false, false},
        {"completed job, folder", true, false, true},
        {"identity without birth time", false, false, false},
        {"cleared job", true, true, true},
        {"cleared job, identity without birth time", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        f.coordinator->setKeepAwake(false);
        const TransferJob job = f.enqueue("report.pdf");
        const fs::path downloads = f.destinationFolder();
        {
            DownloadWorkArea work = DownloadWorkArea::prepare(job, job.destination.directory);
            DownloadManifest::Entry& root = work.manifest().entries[0];
            fs::resize_file(downloads / "report.pdf.partial", job.remoteVersion->byteCount);
            root.durableBytes = job.remoteVersion->byteCount;
            root.complete = true;
            const URL published = work.publish("report.pdf");
            const UUID attempt = f.queue->claimAttempts(f.clock->now()).at(0).id;
            ASSERT_TRUE(f.queue->completeWithProgress(job.id, attempt, root.durableBytes, *job.remoteVersion,
                                                      published, std::nullopt));
        }
        const fs::path manifestPath = f.stagingFolder(job) / "manifest.json";
        DownloadManifest manifest = decodeManifest(readFile(manifestPath));
        manifest.publishedDestination.reset();

        fs::remove(downloads / "report.pdf");
        const fs::path usersItem = downloads / "report.pdf.partial";
        if (c.folderItem) {
            fs::create_directory(usersItem);
            writeFileAtomically(usersItem / "notes.txt", "the user's notes");
        } else {
            writeFileAtomically(usersItem, "the user's file");
        }
        const LocalIdentity taken = LocalIdentity::of(URL::fileURL(usersItem.string()));
        ASSERT_TRUE(taken.birthTime) << "the file system keeps birth times";
        manifest.entries[0].identity = LocalIdentity{
            taken.device, taken.inode,
            c.birthRecorded ? std::optional(*taken.birthTime - 1'000'000) : std::nullopt, std::nullopt};
        writeFileAtomically(manifestPath, encodeManifest(manifest));
        if (c.jobCleared) {
            f.queue->remove(job.id);
            f.coordinator->pause(f.enqueue("other.pdf").id); // so that the sweep visits the folder
        }

        f.coordinator->tick(); // recovery, and the first sweep
        f.clock->advance(3601s);
        f.coordinator->tick(); // the next sweep

        if (c.folderItem) {
            EXPECT_EQ(readFile(usersItem / "notes.txt"), "the user's notes");
        } else {
            EXPECT_EQ(readFile(usersItem), "the user's file");
        }
        EXPECT_FALSE(fs::exists(f.stagingFolder(job))) << "the folder itself is the engine's and goes";
    }
}

// Resolves destinations to their folders and runs a test's action once, at the next resolution.
class HookedResolver final : public BookmarkResolver {
public:
    std::function<void()> atNextResolution;

    URL resolve(const DownloadDestination& destination) override {
        if (auto action = std::exchange(atNextResolution, nullptr)) {
            action();
        }
        return destination.directory;
    }
    bool startAccessing(const URL&) override { return false; }
    void stopAccessing(const URL&) noexcept override {}
};

// A download enqueued after the sweep read the queue, and prepared before it lists the folder: the sweep's
// snapshot does not know the job, but its staging folder and partial item stay and the job runs.
TEST(TransferCoordinatorSweepTest, LeavesTheStagingOfADownloadEnqueuedDuringTheSweep) {
    CoordinatorFixture f;
    auto resolver = std::make_shared<HookedResolver>();
    TransferCoordinatorSettings settings;
    settings.clock = f.clock;
    settings.keepAwake = f.keepAwake;
    settings.bookmarks = resolver;
    f.coordinator = std::make_unique<TransferCoordinator>(f.queue, f.worker, settings);
    const TransferJob paused = f.enqueue("a.bin"); // the sweep visits its folder
    f.coordinator->pause(paused.id);
    const TransferJob late = f.request("b.bin");
    // The sweep opens the folder after reading the queue and before listing it.
    resolver->atNextResolution = [&] {
        f.coordinator->enqueue({late});
    };

    f.coordinator->tick(); // the first pass sweeps

    EXPECT_FALSE(resolver->atNextResolution) << "the sweep never opened the folder";
    EXPECT_TRUE(fs::is_directory(f.stagingFolder(late)));
    EXPECT_TRUE(fs::is_regular_file(f.destinationFolder() / "b.bin.partial"));
    ASSERT_TRUE(f.worker->waitRunning(late.id));
    f.worker->succeed(late.id);
    f.waitIdle();
    EXPECT_TRUE(f.stateOf(late.id).is(Case::completed));
}

} // namespace
} // namespace quillmere::testing
