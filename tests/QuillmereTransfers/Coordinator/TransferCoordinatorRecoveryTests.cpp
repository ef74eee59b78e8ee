#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Disk/FolderSyncs.h"
#include "QuillmereTransfers/Disk/IdentityAttributes.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadTestSupport.h"
#include "QuillmereTransfers/Queue/RetryPolicy.h"
#include "TransferCoordinatorTestSupport.h"
#include "support/HidingIdentityAttributes.h"
#include "support/LogRecorder.h"

#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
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
            const URL published = work.publish("report.pdf").value();
            const UUID attempt = f.queue->claimAttempts(f.clock->now()).at(0).id;
            ASSERT_TRUE(f.queue->completeWithProgress(job.id, attempt, root.durableBytes, *job.remoteVersion,
                                                      published, std::nullopt));
        }
        DownloadManifest manifest = newestRecord(f.stagingFolder(job)).value();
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
        replaceRecord(f.stagingFolder(job), manifest);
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
        // The folder itself is the engine's and goes, unless it names a job the queue no longer holds and
        // records the user's item as one that may be that job's partial item.
        EXPECT_EQ(fs::exists(f.stagingFolder(job)), c.jobCleared && !c.birthRecorded);
    }
}

// Resolves destinations to their folders and runs a test's action once, at the next resolution.
class HookedResolver final : public DestinationResolver {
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
    settings.destinationResolver = resolver;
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

// The fixture's coordinator, over the queue stored in `queueFile`, resolving destinations through `resolver`
// (their folder paths when null): what a start of the application makes.
void startFromStoredQueue(CoordinatorFixture& f, const fs::path& queueFile,
                          std::shared_ptr<DestinationResolver> resolver = nullptr,
                          std::shared_ptr<const IdentityAttributes> attributes = nullptr) {
    f.coordinator.reset();
    f.queue = std::make_shared<TransferQueue>(std::make_shared<JSONTransferQueueStore>(queueFile));
    if (!f.queue->instance(f.instance.id)) {
        f.queue->addInstance(f.instance);
    }
    TransferCoordinatorSettings settings;
    settings.clock = f.clock;
    settings.keepAwake = f.keepAwake;
    settings.destinationResolver = std::move(resolver);
    settings.identityAttributes = std::move(attributes);
    f.coordinator = std::make_unique<TransferCoordinator>(f.queue, f.worker, settings);
    f.coordinator->setKeepAwake(false);
}

// A job removed while no attempt ran, the process killed once the removal is recorded and before its
// clean-up has deleted anything (the first resolution of the job's folder): the next start finishes the
// removal, leaving neither the job, its staging folder nor its partial item.
TEST(TransferCoordinatorRecoveryTest, ARemovalCutShortByACrashIsFinishedByTheNextStart) {
    constexpr int crashedCode = 77;
    struct Case {
        const char* name;
        std::function<void(CoordinatorFixture&, const UUID&)> bringInto;
    };
    const auto failWith = [](TransferFailure failure) {
        return [failure](CoordinatorFixture& f, const UUID& jobID) {
            const UUID attempt = f.queue->claimAttempts(f.clock->now()).at(0).id;
            f.queue->recordFailure(jobID, attempt, failure, f.clock->now(), "failed");
        };
    };
    const Case cases[] = {
        {"queued",
         [](CoordinatorFixture&, const UUID&) {
         }},
        {"paused",
         [](CoordinatorFixture& f, const UUID& jobID) {
             f.coordinator->pause(jobID);
         }},
        {"failed", failWith(TransferFailure::needsAttention(TransferIssue::permissionDenied))},
        {"waiting to retry", failWith(TransferFailure::retry(RetryReason::connectionLost))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        const fs::path queueFile = f.folder / "transfers.json";
        const TransferJob job = f.request("a.bin");
        const fs::path partial = f.destinationFolder() / "a.bin.partial";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(30);
            try {
                auto resolver = std::make_shared<HookedResolver>();
                startFromStoredQueue(f, queueFile, resolver);
                f.coordinator->enqueue({job});
                c.bringInto(f, job.id);
                resolver->atNextResolution = [] {
                    ::_exit(crashedCode);
                };
                f.coordinator->remove(job.id);
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == crashedCode) << "the child did not crash";
        ASSERT_TRUE(fs::is_directory(f.stagingFolder(job)));
        ASSERT_TRUE(fs::is_regular_file(partial));

        startFromStoredQueue(f, queueFile);
        ASSERT_TRUE(f.has(job.id)) << "the removal is recorded before its clean-up";
        EXPECT_TRUE(f.stateOf(job.id).isInterruptedRemoval());
        f.coordinator->tick();

        EXPECT_FALSE(f.has(job.id));
        EXPECT_TRUE(fs::is_empty(f.destinationFolder())) << "neither the staging folder nor the partial item";
    }
}

// A removal cut short by a quit, on a disk whose items carry nothing that proves them the download's. The
// next start finishes it where the partial item shows what the download recorded of it, whatever number the
// disk gave it. Where it does not (another hand wrote into it), the item stays, and so does the job, naming
// it: until the user deletes the item, when the next retry finishes the removal, or removes the job, which
// then goes and leaves the item.
TEST(TransferCoordinatorRecoveryTest, ARemovalCutShortKeepsItsJobNamingTheItemNothingProves) {
    enum class Then { nothing, userDeletesTheItem, userRemovesTheJob };
    enum class Item { asLeft, numberedAnew, writtenInto };
    struct Case {
        const char* name;
        Item item;
        Then then;
    };
    const Case cases[] = {
        {"the item as the download left it", Item::asLeft, Then::nothing},
        {"the item numbered anew", Item::numberedAnew, Then::nothing},
        {"the item written into, then deleted by the user", Item::writtenInto, Then::userDeletesTheItem},
        {"the item written into, then the job removed by the user", Item::writtenInto,
         Then::userRemovesTheJob},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        const fs::path queueFile = f.folder / "transfers.json";
        const auto blind = [] {
            return std::make_shared<HidingIdentityAttributes>(true, true);
        };
        startFromStoredQueue(f, queueFile, nullptr, blind());
        const TransferJob job = f.enqueue("a.bin");
        const fs::path partial = f.destinationFolder() / "a.bin.partial";
        ASSERT_TRUE(fs::is_regular_file(partial));
        f.queue->recordRemoval(job.id);
        if (c.item == Item::numberedAnew) {
            const fs::path moved = f.destinationFolder() / "moved";
            fs::copy_file(partial, moved);
            fs::remove(partial);
            fs::rename(moved, partial);
        } else if (c.item == Item::writtenInto) {
            std::ofstream(partial, std::ios::app) << "another hand's";
        }

        startFromStoredQueue(f, queueFile, nullptr, blind());
        ASSERT_TRUE(f.stateOf(job.id).isInterruptedRemoval());
        f.coordinator->tick();
        if (c.item != Item::writtenInto) {
            EXPECT_FALSE(f.has(job.id));
            EXPECT_TRUE(fs::is_empty(f.destinationFolder()));
            continue;
        }
        ASSERT_TRUE(f.has(job.id)) << "the job went, leaving its partial item behind without a word";
        const TransferJob kept = f.queue->job(job.id).value();
        EXPECT_TRUE(kept.state.isInterruptedRemoval());
        EXPECT_EQ(kept.leftItem, "a.bin.partial");
        EXPECT_EQ(kept.statusDetail, std::nullopt);
        EXPECT_TRUE(fs::is_regular_file(partial));
        EXPECT_TRUE(fs::is_directory(f.stagingFolder(job))) << "with the record of the item";

        f.clock->advance(TransferCoordinator::removalRetryInterval + 1s);
        f.coordinator->tick();
        ASSERT_TRUE(f.has(job.id)) << "a later retry leaves the item and the job too";
        EXPECT_TRUE(fs::is_regular_file(partial));

        // A retry that cannot reach the folder says so, and names nothing until one looks again.
        const fs::path downloads = f.destinationFolder();
        const fs::path away = f.folder / "away";
        fs::rename(downloads, away);
        f.clock->advance(TransferCoordinator::removalRetryInterval + 1s);
        f.coordinator->tick();
        fs::rename(away, downloads);
        const TransferJob unreached = f.queue->job(job.id).value();
        EXPECT_TRUE(unreached.statusDetail);
        EXPECT_EQ(unreached.leftItem, std::nullopt);
        f.clock->advance(TransferCoordinator::removalRetryInterval + 1s);
        f.coordinator->tick();
        EXPECT_EQ(f.queue->job(job.id).value().leftItem, "a.bin.partial");

        if (c.then == Then::userDeletesTheItem) {
            fs::remove(partial);
            f.clock->advance(TransferCoordinator::removalRetryInterval + 1s);
            f.coordinator->tick();
            EXPECT_TRUE(fs::is_empty(f.destinationFolder()));
        } else {
            f.coordinator->remove(job.id);
            EXPECT_EQ(fs::directory_iterator(f.destinationFolder())->path(), partial);
            EXPECT_EQ(std::distance(fs::directory_iterator(f.destinationFolder()), fs::directory_iterator()),
                      1)
                << "the staging folder went with the job";
        }
        EXPECT_FALSE(f.has(job.id));
    }
}

// A failed folder sync may have dropped the staging folder's removal, and a later sync that finds the name
// already gone saves nothing of it. So the removal stays owed, and its retry takes the free name again, lets
// a sync see it taken, and frees it again before the sync that ends the job.
TEST(TransferCoordinatorRecoveryTest, ARemovalWhoseFolderSyncFailedIsRedoneBeforeTheJobGoes) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    DownloadWorkArea::prepare(job, job.destination.directory);
    const std::string staging = f.stagingFolder(job).filename().string();
    ASSERT_TRUE(fs::is_directory(f.stagingFolder(job)));

    bool failed = false;
    std::vector<std::set<std::string>> syncedNames; // what each sync of the folder saw, after the failure
    TransferCoordinatorSettings settings;
    settings.clock = f.clock;
    settings.folderSyncs = std::make_shared<FolderSyncs>([&](FolderSyncs::Kind kind, int fd) {
        if (kind == FolderSyncs::Kind::folder) {
            const std::vector<std::string> names = folderNamesOf(fd);
            std::set<std::string> seen(names.begin(), names.end());
            // The sync of the download folder that was to save the staging folder's removal fails.
            const bool destination =
                fs::read_symlink("/proc/self/fd/" + std::to_string(fd)) == f.destinationFolder();
            if (!failed && destination && !seen.contains(staging)) {
                failed = true;
                throw std::system_error(EIO, std::generic_category(), "fsync");
            }
            if (failed) {
                syncedNames.push_back(std::move(seen));
            }
        }
        FolderSyncs::systemSync(kind, fd);
    });
    f.coordinator.reset();
    f.coordinator = std::make_unique<TransferCoordinator>(f.queue, f.worker, settings);

    EXPECT_THROW(f.coordinator->remove(job.id), std::system_error);
    ASSERT_TRUE(f.has(job.id)) << "a removal whose sync failed is not done";
    EXPECT_TRUE(f.stateOf(job.id).isInterruptedRemoval());
    ASSERT_FALSE(fs::exists(f.stagingFolder(job))) << "gone from view all the same";
    ASSERT_TRUE(syncedNames.empty());

    f.coordinator->remove(job.id);

    EXPECT_FALSE(f.has(job.id));
    ASSERT_GE(syncedNames.size(), 2u);
    EXPECT_TRUE(syncedNames.front().contains(staging)) << "the retry's syncs never saw the name change";
    EXPECT_TRUE(syncedNames.back().empty()) << "the last sync must save the folder's absence";
    EXPECT_TRUE(fs::is_empty(f.destinationFolder()));
}

// The folder syncs of a test: the next one fails, as a failing disk's would, or waits until released.
class GatedSyncs {
public:
    void sync(FolderSyncs::Kind kind, int fd) {
        if (kind != FolderSyncs::Kind::folder) {
            FolderSyncs::systemSync(kind, fd);
            return;
        }
        std::unique_lock lock(mutex_);
        if (std::exchange(failNext_, false)) {
            throw std::system_error(EIO, std::generic_category(), "fsync");
        }
        if (std::exchange(holdNext_, false)) {
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        lock.unlock();
        FolderSyncs::systemSync(kind, fd);
    }
    void failNext() {
        std::lock_guard lock(mutex_);
        failNext_ = true;
    }
    void holdNext() {
        std::lock_guard lock(mutex_);
        holdNext_ = true;
    }
    bool waitHolding() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return holding_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool failNext_ = false;
    bool holdNext_ = false;
    bool holding_ = false;
    bool released_ = false;
};

// Two removals of one job at once would both make its names again and write the same manifest: the second
// would fail on what the first made or took away, or leave a torn manifest or a partial item that nothing
// records. The first here is held at a folder sync in the middle of an interrupted removal's retry while the
// second is asked: a user's Remove or Restart waits for it and finds the job gone, without an error; the
// pass's retry passes over a removal the user is carrying out.
TEST(TransferCoordinatorRecoveryTest, OneRemovalOfAJobAtATime) {
    enum class Operation { remove, restart, passRetry };
    struct Case {
        const char* name;
        Operation first;
        Operation second;
    };
    const Case cases[] = {
        {"Remove during the pass's retry", Operation::passRetry, Operation::remove},
        {"Restart during the pass's retry", Operation::passRetry, Operation::restart},
        {"Remove during a Remove", Operation::remove, Operation::remove},
        {"the pass's retry during a Remove", Operation::remove, Operation::passRetry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        const TransferJob job = f.enqueue("a.bin");
        ASSERT_TRUE(fs::is_regular_file(f.destinationFolder() / "a.bin.partial"));
        const auto syncs = std::make_shared<GatedSyncs>();
        const auto log = LogRecorder::make();
        TransferCoordinatorSettings settings;
        settings.clock = f.clock;
        settings.folderSyncs =
            std::make_shared<FolderSyncs>([syncs](FolderSyncs::Kind kind, int fd) { syncs->sync(kind, fd); });
        settings.logger = log->logger("transfers");
        f.coordinator.reset();
        f.coordinator = std::make_unique<TransferCoordinator>(f.queue, f.worker, settings);
        syncs->failNext();
        ASSERT_THROW(f.coordinator->remove(job.id), std::system_error);
        ASSERT_TRUE(f.stateOf(job.id).isInterruptedRemoval());
        f.clock->advance(TransferCoordinator::removalRetryInterval + 1s); // the pass's retry is due

        const auto start = [&](Operation operation) {
            return std::async(std::launch::async, [&f, &job, operation] {
                switch (operation) {
                case Operation::remove:
                    f.coordinator->remove(job.id);
                    break;
                case Operation::restart:
                    f.coordinator->restart(job.id);
                    break;
                case Operation::passRetry:
                    f.coordinator->tick();
                    break;
                }
            });
        };
        std::future<void> first;
        std::future<void> second;
        const struct ReleaseAtExit {
            GatedSyncs& syncs;
            ~ReleaseAtExit() { syncs.release(); } // before the operations are waited for, on every way out
        } releaseAtExit{*syncs};
        syncs->holdNext();
        first = start(c.first);
        ASSERT_TRUE(syncs->waitHolding());
        second = start(c.second);
        if (c.second == Operation::passRetry) {
            EXPECT_EQ(second.wait_for(20s), std::future_status::ready) << "the pass waited for the Remove";
        } else {
            EXPECT_TRUE(eventually([&] {
                return log->contains("Removal waits for the one under way job=" + job.id.uuidString());
            }));
        }
        syncs->release();
        EXPECT_NO_THROW(first.get());
        EXPECT_NO_THROW(second.get());
        EXPECT_FALSE(f.has(job.id));
        EXPECT_TRUE(fs::is_empty(f.destinationFolder())) << "neither the staging folder nor the partial item";
    }
}

// A staging folder that outlived its job (a removal from before removals were recorded, cut short by a
// crash) in a folder where another job downloads, its payload moved out to its partial item: the sweep
// deletes the partial item, when it certainly is the payload, before the manifest that records it; an item
// that nothing proves the payload stays, and so does the manifest.
TEST(TransferCoordinatorSweepTest, AnUnknownJobsPartialItemGoesBeforeItsManifestOrBothStay) {
    struct Case {
        const char* name;
        bool proven; // the manifest's identity proves the item at the partial name
    };
    for (const Case c : {Case{"proven", true}, Case{"not proven", false}}) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        f.coordinator->setKeepAwake(false);
        f.coordinator->pause(f.enqueue("other.bin").id); // so that the sweep visits the folder
        const TransferJob departed = f.request("gone.bin");
        const fs::path partial = f.destinationFolder() / "gone.bin.partial";
        {
            DownloadWorkArea work = DownloadWorkArea::prepare(departed, departed.destination.directory);
            ASSERT_EQ(work.payloadURL().fileSystemPath(), partial.string());
        }
        std::ofstream(partial) << "downloaded so far";
        const fs::path manifestPath = f.stagingFolder(departed) / "manifest.json";
        DownloadManifest manifest = decodeManifest(readFile(manifestPath));
        const LocalIdentity now = LocalIdentity::of(URL::fileURL(partial.string()));
        LocalIdentity recorded = now;
        if (!c.proven) {
            // What a file system that keeps no birth time records.
            recorded = LocalIdentity{};
            recorded.device = now.device;
            recorded.inode = now.inode;
        }
        ASSERT_EQ(recorded.proves(now), c.proven);
        manifest.entries[0].identity = recorded;
        writeFileAtomically(manifestPath, encodeManifest(manifest));

        f.coordinator->tick(); // the first pass sweeps

        if (c.proven) {
            EXPECT_FALSE(fs::exists(partial));
            EXPECT_FALSE(fs::exists(f.stagingFolder(departed)));
        } else {
            EXPECT_EQ(readFile(partial), "downloaded so far");
            ASSERT_TRUE(fs::exists(manifestPath)) << "the manifest is left with the item it records";
            EXPECT_EQ(decodeManifest(readFile(manifestPath)), manifest);
        }
    }
}

} // namespace
} // namespace quillmere::testing
