#include "FileSystemDownloadSupport.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/FileDescriptor.h"
#include "QuillmerePowerLoss/DownloadEngine.h"
#include "QuillmereTransfers/Disk/ItemOwnership.h"
#include "QuillmereTransfers/Disk/KeptStamp.h"
#include "QuillmereTransfers/Disk/LocalFolder.h"
#include "QuillmereTransfers/Disk/WorkArea/StagingFolder.h"
#include "QuillmereTransfers/Download/DownloadCheckpoints.h"
#include "QuillmereTransfers/Download/FileCopier.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Download/WrittenBytes.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sys/fanotify.h>
#include <thread>
#include <unistd.h>

// The stamp a let-go records of a file (its size and change time) spares a later attempt the reading of its
// kept bytes, but only on a disk that a probe shows to keep change times to the nanosecond: ext4 as mkfs
// makes it today, not ext4 with 128-byte inodes (nor ext2 and ext3, which share its type number), whose
// whole seconds keep the stamp through a rewrite of the same length within the same second.
namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace interrupted;

constexpr std::chrono::seconds patience{30};

struct StampDisk {
    FileSystemKind fileSystem;
    bool stampsProve; // what the probe must find
};

const StampDisk stampDisks[] = {
    {FileSystemKind::ext4, true},
    {FileSystemKind::ext4i128, false},
};

void PrintTo(const StampDisk& each, std::ostream* out) {
    *out << testName(each.fileSystem);
}

class KeptStamps : public ::testing::TestWithParam<StampDisk>, protected OnMountedFileSystem {
protected:
    void SetUp() override { mount(GetParam().fileSystem, "KeptStamps" + testName(GetParam().fileSystem)); }
};

const std::size_t keptLength = 3 * 65'536 + 100;

// What the download's checkpoint and let-go record of a file it wrote with `bytes`.
ItemRecord recordOfWritten(const LocalFolder& folder, const std::string& name, const Bytes& bytes,
                           const ItemOwnership& owner) {
    const FileDescriptor file = folder.createFile(name, O_RDWR, 0644);
    writeAll(file.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
    WrittenBytes written;
    written.append(Bytes(bytes));
    const WrittenBytes::Proof proof = written.proofThrough(bytes.size());
    ItemRecord record;
    record.made = ItemRecord::Made::file;
    record.identity = owner.identityOf(file.get());
    record.durableBytes = bytes.size();
    record.durableSample = proof.sample;
    record.durableDigest = proof.digest;
    record.leftStamp = KeptStamp::of(file.get());
    return record;
}

// Rewrites the file in place with `bytes`, as another program would, through an open of its own.
void rewrite(const fs::path& path, const Bytes& bytes) {
    const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(file) << path;
    ASSERT_EQ(::pwrite(file.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

ItemOwnership::Claim claimOf(const ItemOwnership& owner, const LocalFolder& folder, const std::string& name,
                             const ItemRecord& record) {
    const FileDescriptor item = folder.openItem(name);
    return owner.claim(record, owner.identityOf(item.get()), ItemOwnership::Place::visible, item.get());
}

// The probe tells the two disks apart and leaves nothing behind. Where it found nanoseconds, a file that
// shows its recorded stamp is the download's without a reading: a record whose digests the file does not
// show proves that nothing read them. Where it found whole seconds, the bytes are read, and a rewrite of the
// same length within the stamp's second, which keeps the stamp there, is never taken for the download's.
TEST_P(KeptStamps, AStampSparesTheReadingOnlyWhereTheDiskKeepsNanoseconds) {
    const StampDisk& each = GetParam();
    const LocalFolder folder = LocalFolder::open(destination.string());
    const std::string probe(StagingFolder::probeTimesName);
    const bool proven = KeptStamp::changeTimesProveIn(folder, probe);
    EXPECT_EQ(proven, each.stampsProve);
    EXPECT_FALSE(fs::exists(destination / probe));

    ItemOwnership owner(UUID::random(), nullptr, folder);
    owner.trustChangeTimes(proven);
    const Bytes written = patternBytes(keptLength, 1);
    const Bytes others = patternBytes(keptLength, 2);
    {
        SCOPED_TRACE("unchanged since the let-go, recorded with digests of other bytes");
        ItemRecord record = recordOfWritten(folder, "unchanged", written, owner);
        const ItemRecord ofOthers = recordOfWritten(folder, "others", others, owner);
        record.durableSample = ofOthers.durableSample;
        record.durableDigest = ofOthers.durableDigest;
        EXPECT_EQ(claimOf(owner, folder, "unchanged", record) == ItemOwnership::Claim::ours,
                  each.stampsProve);
    }
    {
        SCOPED_TRACE("rewritten with other bytes of the same length within the stamp's second");
        // The rewrite lands in the stamp's second unless a second ends just between the two writes: the
        // file is then written again, until one does, so that the case is the one asked.
        ItemRecord record;
        bool stampKept = false;
        for (int attempt = 0; attempt < 5 && !stampKept; ++attempt) {
            fs::remove(destination / "rewritten");
            record = recordOfWritten(folder, "rewritten", written, owner);
            rewrite(destination / "rewritten", others);
            const FileDescriptor item = folder.openItem("rewritten");
            stampKept = KeptStamp::of(item.get()) == record.leftStamp;
        }
        // Whole seconds keep the stamp; nanoseconds never do.
        EXPECT_EQ(stampKept, !each.stampsProve);
        EXPECT_NE(claimOf(owner, folder, "rewritten", record), ItemOwnership::Claim::ours);
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, KeptStamps, ::testing::ValuesIn(stampDisks),
                         [](const auto& info) { return testName(info.param.fileSystem); });

// The files below a mount that were read from, as the kernel tells of each read (fanotify): what a resume
// reads, counted by the disk's side rather than by the engine's own word.
class FileReads {
public:
    explicit FileReads(const fs::path& mountPoint)
        : events_(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE)) {
        if (!events_ || ::fanotify_mark(events_.get(), FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_ACCESS, AT_FDCWD,
                                        mountPoint.c_str()) != 0) {
            failure_ = std::string("fanotify: ") + std::strerror(errno);
        }
    }
    const std::string& failure() const { return failure_; }

    // The files below `folder` read since the watch began (or the last take); "overflow" when the kernel
    // dropped events.
    std::set<std::string> take(const fs::path& folder) {
        std::set<std::string> read;
        alignas(fanotify_event_metadata) char buffer[65'536];
        for (;;) {
            const ssize_t length = ::read(events_.get(), buffer, sizeof buffer);
            if (length <= 0) {
                return read;
            }
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->mask & FAN_Q_OVERFLOW) {
                    read.insert("overflow");
                }
                if (event->fd < 0) {
                    continue;
                }
                const FileDescriptor file(event->fd);
                std::error_code error;
                const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(event->fd), error);
                const std::string relative = fs::relative(path, folder, error).string();
                if (!error && !relative.starts_with("..")) {
                    read.insert(relative);
                }
            }
        }
    }

private:
    FileDescriptor events_;
    std::string failure_;
};

// A folder of many small files and one large one, whose copy is held at the large file's second chunk.
const std::size_t smallCount = 24;
const std::string largePath = "/srv/tree/zz-large.bin";

void serveTree(FakeRemoteServer& server) {
    for (std::size_t i = 0; i < smallCount; ++i) {
        server.addFile("/srv/tree/small-" + std::to_string(100 + i), patternBytes(20'000 + i, 3));
    }
    server.addFile(largePath, patternBytes(fileSize, folderFileSeed));
}

class PausedOnExt4 : public ::testing::Test, protected OnMountedFileSystem {
protected:
    void SetUp() override { mount(FileSystemKind::ext4, "PausedOnExt4"); }
};

// A folder paused with its small files finished reads none of them again when it is resumed, in the same
// run or after a quit and a start: every file a let-go leaves carries its stamp, which the disk proves.
TEST_F(PausedOnExt4, AResumedFolderReadsNoFinishedFileAgain) {
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, RemoteEntryKind::directory, instance.id);
    const fs::path partial = destination / "tree.partial";
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "after a quit and a start" : "in the same run");
        fs::remove_all(destination);
        fs::create_directories(destination);
        fs::remove_all(data.path() / "transfers.json");
        fs::remove_all(data.path() / "transfers.journal");
        std::shared_ptr<FakeGate> gate;
        auto engine = std::make_unique<DownloadEngine>(data.path(), [&](FakeRemoteServer& server) {
            serveTree(server);
            gate = server.blockRead(largePath, FileCopier::chunkLength);
        });
        engine->queue().addInstance(instance);
        engine->coordinator().enqueue({job});
        engine->coordinator().tick();
        ASSERT_TRUE(gate->waitForArrivals(1, patience)) << "the large file's copy never reached its hold";
        // Every small file finished and recorded before the pause.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        const fs::path staging =
            DownloadWorkArea::stagingFolder(job.id, URL::fileURL(destination.string(), true)).path();
        const auto smallFilesDone = [&] {
            const std::optional<DownloadManifest> record = newestRecord(staging);
            return record && fileCountsOf(*record).done >= smallCount;
        };
        while (!smallFilesDone()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the small files never finished";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        engine->coordinator().pause(job.id);
        gate->release();
        ASSERT_TRUE(engine->pass()) << "the paused attempt is still running";
        ASSERT_TRUE(engine->queue().job(job.id)->state.is(TransferState::Case::paused));
        if (quit) {
            engine.reset();
            engine = std::make_unique<DownloadEngine>(data.path(), serveTree);
        }

        FileReads reads(MountedFileSystem::of(FileSystemKind::ext4).mountPoint);
        ASSERT_EQ(reads.failure(), "");
        engine->coordinator().resume(job.id);
        const std::optional<TransferJob> rested = engine->runToRest(job.id);
        const std::set<std::string> read = reads.take(destination);
        ASSERT_TRUE(rested && rested->state.is(TransferState::Case::completed))
            << (rested ? rested->statusDetail.value_or("") : "gone");
        for (const std::string& path : read) {
            EXPECT_FALSE(path.starts_with("tree.partial/small-") || path.starts_with("tree/small-") ||
                         path == "overflow")
                << path << " was read again";
        }
        EXPECT_FALSE(fs::exists(partial));
        // The watch sees a read: this one.
        EXPECT_EQ(bytesOf(fileText(destination / "tree" / "small-100")), patternBytes(20'000, 3));
        EXPECT_TRUE(reads.take(destination).contains("tree/small-100")) << "the watch saw no read";
    }
}

// A pause at full speed: the copy has handed chunks to the checkpoints when the pause comes, and the
// checkpoint that runs then reports to an attempt that no longer wants reports. What the copy handed and
// the stamp of what it left (after the cut) are still recorded: the file is no longer than its recorded
// durable length, and the stamp is the file's, which spares the next start the reading of its kept bytes.
TEST_F(PausedOnExt4, APauseAtFullSpeedRecordsTheStampOfWhatItLeft) {
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, RemoteEntryKind::file, instance.id);
    std::mutex mutex;
    std::condition_variable changed;
    bool checkpointReached = false;
    bool paused = false;
    // The first checkpoint is held until the pause, so that its report comes after it.
    const StagingObserver holdFirstCheckpoint = [&](StagingStep step) {
        if (step != StagingStep::progressSaved) {
            return;
        }
        std::unique_lock lock(mutex);
        if (!checkpointReached) {
            checkpointReached = true;
            changed.notify_all();
            changed.wait(lock, [&] { return paused; });
        }
    };
    DownloadEngine engine(data.path(), serveSource, {}, holdFirstCheckpoint);
    engine.queue().addInstance(instance);
    engine.coordinator().enqueue({job});
    engine.coordinator().tick();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, patience, [&] { return checkpointReached; }))
            << "no checkpoint came";
    }
    engine.coordinator().pause(job.id);
    {
        std::lock_guard lock(mutex);
        paused = true;
    }
    changed.notify_all();
    ASSERT_TRUE(engine.pass()) << "the paused attempt is still running";
    ASSERT_TRUE(engine.queue().job(job.id)->state.is(TransferState::Case::paused));

    const fs::path staging =
        DownloadWorkArea::stagingFolder(job.id, URL::fileURL(destination.string(), true)).path();
    const DownloadManifest record = newestRecord(staging).value();
    const fs::path partialFile = destination / "big.bin.partial";
    const FileDescriptor file(::open(partialFile.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    const std::optional<KeptStamp> now = KeptStamp::of(file.get());
    ASSERT_TRUE(now);
    EXPECT_GT(record.entries[0].durableBytes, 0u);
    EXPECT_EQ(static_cast<std::uint64_t>(now->size), record.entries[0].durableBytes)
        << "the pause left bytes past the recorded durable length";
    EXPECT_EQ(record.entries[0].leftStamp, now) << "the pause recorded no stamp of what it left";
}

} // namespace
} // namespace quillmere::testing
