#include "FileSystemDownloadSupport.h"
#include "QuillmerePowerLoss/DownloadEngine.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "support/TemporaryDirectory.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

// A FAT stick that fills up: fusefat answers a write (and the making of a folder) on a full disk with EPERM,
// and reports no sizes at all. The download says the disk is full, and goes on once space is freed. A small
// FAT disk of the test's own, so that filling it is quick and no other test's disk fills.
namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace interrupted;

// Writes `file` until its disk refuses more, in ever smaller pieces, so that not even a cluster stays free.
void fillDisk(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::generic_category().message(errno);
    const std::vector<char> filler(1 << 20, 'f');
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{512}}) {
        while (::write(fd, filler.data(), piece) > 0) {
        }
    }
    ::close(fd);
}

enum class Filled { beforeTheStart, underTheDownload };

class FullDisk : public ::testing::TestWithParam<Filled> {};

TEST_P(FullDisk, TheJobSaysTheDiskIsFullAndResumeFinishesOnceSpaceIsFreed) {
    const OwnMount disk(FileSystemKind::fat, "40M");
    const MountedFileSystem mounted = disk.mounted();
    if (mounted.status == MountedFileSystem::Status::unavailable) {
        GTEST_SKIP() << mounted.reason;
    }
    ASSERT_EQ(mounted.status, MountedFileSystem::Status::mounted) << mounted.reason;
    TemporaryDirectory data;
    const fs::path destination = mounted.mountPoint / "Downloads";
    const fs::path filler = mounted.mountPoint / "filler";
    fs::create_directory(destination);
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, RemoteEntryKind::file, instance.id);
    if (GetParam() == Filled::beforeTheStart) {
        ASSERT_NO_FATAL_FAILURE(fillDisk(filler));
    }

    std::atomic<bool> filled = false;
    DownloadEngine engine(data.path(), serveSource, {}, [&](StagingStep step) {
        if (GetParam() == Filled::underTheDownload && step == StagingStep::progressSaved &&
            !filled.exchange(true)) {
            fillDisk(filler);
        }
    });
    engine.queue().addInstance(instance);
    engine.coordinator().enqueue({job});
    const std::optional<TransferJob> stopped = engine.runToRest(job.id);
    ASSERT_TRUE(stopped && stopped->state.is(TransferState::Case::needsAttention))
        << (stopped ? stopped->statusDetail.value_or("no detail") : "gone") << describeFolder(destination);
    EXPECT_EQ(stopped->state.issue(), TransferIssue::diskFull);
    EXPECT_EQ(stopped->statusDetail,
              "There is not enough free space in the download folder for the rest of this file. Free some "
              "space, then resume the download. Nothing downloaded so far has been lost.");

    fs::remove(filler);
    engine.coordinator().resume(job.id);
    expectPublishedOnceUnderItsOwnName(engine.runToRest(job.id), destination, RemoteEntryKind::file);
}

INSTANTIATE_TEST_SUITE_P(FAT, FullDisk, ::testing::Values(Filled::beforeTheStart, Filled::underTheDownload),
                         [](const auto& info) {
                             return std::string(info.param == Filled::beforeTheStart ? "BeforeTheStart"
                                                                                     : "UnderTheDownload");
                         });

} // namespace
} // namespace quillmere::testing
