#include "DiskChangeCases.h"

#include "QuillmereCore/Crypto.h"
#include "QuillmerePowerLoss/DownloadEngine.h"
#include "QuillmereTransfers/DownloadManifest.h"
#include "QuillmereTransfers/FileCopier.h"
#include "QuillmereTransfers/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/TransferTestFixtures.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace quillmere::testing {

namespace fs = std::filesystem;
using namespace interrupted;

namespace {

constexpr std::chrono::seconds patience{30};

std::string gatedFile(RemoteEntryKind kind) {
    return kind == RemoteEntryKind::file ? "/srv/big.bin" : "/srv/tree/big.bin";
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        names.insert(item.path().filename().string());
    }
    return names;
}

// The visible names in the download folder (staging folders are hidden, and swept).
std::set<std::string> visibleNamesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const std::string& name : namesIn(folder)) {
        if (!name.starts_with(".")) {
            names.insert(name);
        }
    }
    return names;
}

std::uint64_t inodeOf(const fs::path& item) {
    struct stat status {};
    return ::lstat(item.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The engine, with the download of the job's large file held before its second chunk: a job paused there
// has one chunk durable and the rest to fetch.
class HeldEngine {
public:
    HeldEngine(const fs::path& data, RemoteEntryKind kind)
        : kind_(kind), engine_(data, [this](FakeRemoteServer& server) {
              serveSource(server);
              gate_ = server.blockRead(gatedFile(kind_), FileCopier::chunkLength);
          }) {}

    DownloadEngine& engine() { return engine_; }
    void release() { gate_->release(); }

    // Starts the job and returns once its first chunk of the large file is durable, as its manifest in
    // `destination` records, and its attempt waits for the second.
    ::testing::AssertionResult holdAfterFirstChunk(const TransferJob& job, const fs::path& destination) {
        engine_.coordinator().tick();
        if (!gate_->waitForArrivals(1, patience)) {
            return ::testing::AssertionFailure() << "the download never asked for its second chunk";
        }
        const fs::path manifest =
            fs::path(
                DownloadWorkArea::stagingDirectory(job.id, URL::fileURL(destination.string(), true)).path()) /
            std::string(DownloadWorkArea::manifestName);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (durableOfGatedFile(manifest) < FileCopier::chunkLength) {
            if (std::chrono::steady_clock::now() > deadline) {
                return ::testing::AssertionFailure() << "the first chunk never became durable";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ::testing::AssertionSuccess();
    }

    // Bytes of the large file read from `first` on, below `boundary` and from it.
    std::pair<std::uint64_t, std::uint64_t> readsSince(std::size_t first, std::uint64_t boundary) const {
        std::uint64_t below = 0;
        std::uint64_t after = 0;
        const std::vector<FakeReadRecord> reads = engine_.server().reads();
        for (std::size_t index = first; index < reads.size(); ++index) {
            if (reads[index].path == gatedFile(kind_)) {
                (reads[index].offset < boundary ? below : after) += reads[index].length;
            }
        }
        return {below, after};
    }

private:
    std::uint64_t durableOfGatedFile(const fs::path& manifest) const {
        try {
            for (const DownloadManifest::Entry& entry : decodeManifest(fileText(manifest)).entries) {
                if (entry.remotePath == gatedFile(kind_)) {
                    return entry.durableBytes;
                }
            }
        } catch (const std::exception&) {
            // Not written yet.
        }
        return 0;
    }

    RemoteEntryKind kind_;
    std::shared_ptr<FakeGate> gate_;
    DownloadEngine engine_;
};

} // namespace

std::string caseName(const UserFileCase& each) {
    return testName(each.fileSystem) + (each.then == UserThen::removesTheJob ? "_Remove" : "_Run");
}

std::string caseName(const EjectCase& each) {
    return testName(each.fileSystem) + (each.waiting == Waiting::paused ? "_Paused" : "_Queued");
}

void PrintTo(const UserFileCase& each, std::ostream* out) {
    *out << caseName(each);
}

void PrintTo(const EjectCase& each, std::ostream* out) {
    *out << caseName(each);
}

void PausedDownloads::SetUp() {
    mount(GetParam().fileSystem, caseName(GetParam()));
}

void UserFilesAtThePartialName::SetUp() {
    mount(GetParam().fileSystem, caseName(GetParam()));
}

void OnOwnMount::mountOwn(FileSystemKind kind) {
    own = std::make_unique<OwnMount>(kind);
    const MountedFileSystem mounted = own->mounted();
    if (mounted.status == MountedFileSystem::Status::unavailable) {
        GTEST_SKIP() << harnessName(kind) << " cannot be mounted here: " << mounted.reason;
    }
    ASSERT_EQ(mounted.status, MountedFileSystem::Status::mounted) << mounted.reason;
    destination = mounted.mountPoint / "Downloads";
    fs::create_directory(destination);
}

void EjectedDisks::SetUp() {
    mountOwn(GetParam().fileSystem);
}

void RemountedDisks::SetUp() {
    mountOwn(GetParam().fileSystem);
}

// A resume goes on in the partial item the run prepared, on a disk where nothing but this run's record of
// the item tells it is the download's, and fetches only what was not durable (and the two windows that
// check the resume point).
TEST_P(PausedDownloads, ResumeGoesOnInThePartialItemAndFetchesOnlyWhatWasMissing) {
    const FileSystemDownload& each = GetParam();
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, each.kind, instance.id);
    HeldEngine held(data.path(), each.kind);
    DownloadEngine& engine = held.engine();
    engine.queue().addInstance(instance);
    engine.coordinator().enqueue({job});
    ASSERT_TRUE(held.holdAfterFirstChunk(job, destination));
    engine.coordinator().pause(job.id);
    ASSERT_TRUE(engine.pass()) << "the paused attempt is still running";
    ASSERT_TRUE(engine.queue().job(job.id)->state.is(TransferState::Case::paused));

    const std::size_t readsBefore = engine.server().reads().size();
    held.release();
    engine.coordinator().resume(job.id);
    const std::optional<TransferJob> rested = engine.runToRest(job.id);
    EXPECT_TRUE(engine.sweep()) << "an attempt is still running";

    expectPublishedOnceUnderItsOwnName(rested, destination, each.kind);
    EXPECT_EQ(visibleNamesIn(destination), std::set<std::string>{downloadName(each.kind)})
        << "the resume started beside the partial item instead of going on in it";
    const auto [below, after] = held.readsSince(readsBefore, FileCopier::chunkLength);
    EXPECT_LE(below, 2 * FileCopier::verificationWindow) << "durable bytes fetched again";
    EXPECT_EQ(after, fileSize - FileCopier::chunkLength);
}

// The user deletes the prepared partial item and saves a file of their own under its name, which on bindfs
// and ntfs-3g takes the freed inode number. Neither a removal of the job nor its run touches that file.
TEST_P(UserFilesAtThePartialName, TheUsersFileIsNeitherRemovedNorWrittenInto) {
    const UserFileCase& each = GetParam();
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, RemoteEntryKind::file, instance.id);
    DownloadEngine engine(data.path(), serveSource);
    engine.queue().addInstance(instance);
    engine.coordinator().enqueue({job});
    const fs::path partial = destination / "big.bin.partial";
    ASSERT_TRUE(fs::exists(partial)) << "the job was not prepared:" << describeFolder(destination);

    const std::uint64_t prepared = inodeOf(partial);
    const std::string notes = "the user's notes, saved where the partial download was";
    bool tookTheNumber = false;
    for (int save = 0; save < 50 && !tookTheNumber; ++save) {
        fs::remove(partial);
        writeFileAtomically(partial, notes);
        tookTheNumber = inodeOf(partial) == prepared;
    }
    RecordProperty("usersFileTookThePartialItemsInodeNumber", tookTheNumber ? "yes" : "no");
    const std::uint64_t users = inodeOf(partial);

    if (each.then == UserThen::removesTheJob) {
        engine.coordinator().remove(job.id);
        ASSERT_TRUE(engine.pass());
        EXPECT_FALSE(engine.queue().job(job.id)) << "the job stays in the queue";
    } else {
        const std::optional<TransferJob> rested = engine.runToRest(job.id);
        ASSERT_TRUE(rested && rested->state.is(TransferState::Case::completed));
        expectPublishedFile(destination / "big.bin");
    }
    EXPECT_TRUE(engine.sweep());
    EXPECT_EQ(fileText(partial), notes) << "the user's file was written into or replaced";
    EXPECT_EQ(inodeOf(partial), users);
}

// A job that waits (paused, or queued with its partial item prepared) holds nothing open on its disk: the
// disk can be ejected. Plugged in again, the job goes on, or starts beside the old item where nothing tells
// it is the download's.
TEST_P(EjectedDisks, AJobThatWaitsLetsItsDiskGoAndGoesOnWhenItIsBack) {
    const EjectCase& each = GetParam();
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, RemoteEntryKind::file, instance.id);
    std::optional<TransferJob> rested;
    {
        HeldEngine held(data.path(), RemoteEntryKind::file);
        DownloadEngine& engine = held.engine();
        engine.queue().addInstance(instance);
        engine.coordinator().enqueue({job});
        ASSERT_TRUE(fs::exists(destination / "big.bin.partial"));
        if (each.waiting == Waiting::paused) {
            ASSERT_TRUE(held.holdAfterFirstChunk(job, destination));
            engine.coordinator().pause(job.id);
            ASSERT_TRUE(engine.pass());
        }

        std::string error;
        ASSERT_TRUE(own->remount(error)) << "the disk could not be ejected: " << error;

        held.release();
        if (each.waiting == Waiting::paused) {
            engine.coordinator().resume(job.id);
        }
        rested = engine.runToRest(job.id);
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
    }
    expectPublishedOnceUnderItsOwnName(rested, destination, RemoteEntryKind::file);
}

// Killed, then the disk mounted again, which numbers every item anew (sshfs, exfat-fuse): nothing tells the
// partial item is the download's, so the next start leaves it and starts again beside it, as the README
// says, instead of stopping with a message that it was moved or changed.
TEST_P(RemountedDisks, AKilledDownloadStartsBesideItsPartialItemOnTheDiskMountedAgain) {
    const FileSystemDownload& each = GetParam();
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, each.kind, instance.id);

    const ChildRun child =
        runUntilKilled(job, instance, data.path(), {StagingStep::progressSaved, 1, "firstChunkSaved"});
    ASSERT_TRUE(child.killed()) << child.describe()
                                << "\nthe download folder holds:" << describeFolder(destination);
    std::string error;
    ASSERT_TRUE(own->remount(error)) << error;

    std::optional<TransferJob> rested;
    {
        DownloadEngine engine(data.path(), serveSource);
        rested = engine.runToRest(job.id);
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
    }
    expectPublishedOnceUnderItsOwnName(rested, destination, each.kind);
    const std::string name = downloadName(each.kind);
    EXPECT_EQ(visibleNamesIn(destination), (std::set<std::string>{name, name + ".partial"}))
        << "the old partial item stays beside the download, for the user to delete";
    ASSERT_TRUE(rested);
    EXPECT_EQ(rested->besideItem, name + ".partial") << "the job names the item it left, for its row to say";
}

} // namespace quillmere::testing
