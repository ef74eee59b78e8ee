#include "FileSystemDownloadSupport.h"
#include "QuillmerePowerLoss/DownloadEngine.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

// A disk that comes back under another device number after a kill: a USB disk plugged in again, an image
// attached to another loop device, a Btrfs mounted after other mounts took its number. The file system and
// every item on it are the same, so the download goes on where it stopped.
namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

struct ReattachedDisk {
    FileSystemKind fileSystem;
    RemoteEntryKind kind;
};

std::string caseName(const ReattachedDisk& each) {
    return testName(each.fileSystem) + "_" + (each.kind == RemoteEntryKind::file ? "File" : "Folder");
}

void PrintTo(const ReattachedDisk& each, std::ostream* out) {
    *out << caseName(each);
}

const ReattachedDisk reattachedDisks[] = {
    {FileSystemKind::ext4, RemoteEntryKind::file},
    {FileSystemKind::ext4, RemoteEntryKind::directory},
    {FileSystemKind::btrfs, RemoteEntryKind::file},
    {FileSystemKind::btrfs, RemoteEntryKind::directory},
};

dev_t deviceOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_dev;
}

class ReattachedDisks : public ::testing::TestWithParam<ReattachedDisk>, protected OnMountedFileSystem {
protected:
    void SetUp() override { mount(GetParam().fileSystem, caseName(GetParam())); }
};

TEST_P(ReattachedDisks, AKilledDownloadResumesWhereItStoppedOnTheDiskAttachedAgain) {
    const ReattachedDisk& each = GetParam();
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, each.kind, instance.id);
    const std::string servedFile = each.kind == RemoteEntryKind::file ? "/srv/big.bin" : "/srv/tree/big.bin";

    const ChildRun child =
        runUntilKilled(job, instance, data.path(), {StagingStep::progressSaved, 1, "firstChunkSaved"});
    ASSERT_TRUE(child.killed()) << child.describe()
                                << "\nthe download folder holds:" << describeFolder(destination);

    const MountedFileSystem mounted = MountedFileSystem::of(each.fileSystem);
    const dev_t before = deviceOf(mounted.mountPoint);
    ASSERT_TRUE(mounted.reattach());
    ASSERT_NE(deviceOf(mounted.mountPoint), before)
        << "the disk came back under the same device number: this run proves nothing";

    std::optional<TransferJob> rested;
    std::vector<FakeReadRecord> reads;
    {
        DownloadEngine engine(data.path(), interrupted::serveSource);
        rested = engine.runToRest(job.id);
        reads = engine.server().reads();
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
    }
    expectPublishedOnceUnderItsOwnName(rested, destination, each.kind);
    // Going on reads what is left and checks a few bytes before it; starting over reads the whole file.
    std::uint64_t bytesRead = 0;
    for (const FakeReadRecord& read : reads) {
        if (read.path == servedFile) {
            bytesRead += read.length;
        }
    }
    EXPECT_LT(bytesRead, interrupted::fileSize) << "the download started again instead of going on";
}

INSTANTIATE_TEST_SUITE_P(Disks, ReattachedDisks, ::testing::ValuesIn(reattachedDisks),
                         [](const auto& info) { return caseName(info.param); });

} // namespace
} // namespace quillmere::testing
