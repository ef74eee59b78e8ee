#include "FileSystemDownloadSupport.h"
#include "QuillmerePowerLoss/DownloadEngine.h"
#include "QuillmereTransfers/Download/FileCopier.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "support/TemporaryDirectory.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

// A disk that refuses writes to a file its folder let the download open: here the partial file is made
// immutable under the running copy, as a user or another program may do, and as some FUSE file systems
// answer a write they cannot do.
namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace interrupted;

// Sets or clears the immutable attribute of `item`; the errno of the failure, or 0.
int setImmutable(const fs::path& item, bool immutable) {
    const int fd = ::open(item.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int flags = 0;
    int error = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        error = errno;
    } else {
        flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            error = errno;
        }
    }
    ::close(fd);
    return error;
}

enum class Refused { whileItRuns, whileItWaits };

class RefusedWrites : public ::testing::TestWithParam<Refused> {};

// The partial file is made immutable once the first chunk is durable, under the running copy or while the
// job waits paused. The job stops saying the disk refused the write, with Locate Folder, not that the folder
// lacks permission; once the file takes writes again, Locate Folder on the same folder goes on from what was
// durable, and the download is published once, byte for byte.
TEST_P(RefusedWrites, AWriteTheDiskRefusesStopsTheJobAsSuchAndLocateFolderGoesOn) {
    TemporaryDirectory root;
    TemporaryDirectory data;
    const fs::path destination = root / "Downloads";
    fs::create_directory(destination);
    const fs::path partial = destination / "big.bin.partial";
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, RemoteEntryKind::file, instance.id);

    std::function<void()> atFirstSave;
    std::atomic<bool> saved = false;
    DownloadEngine engine(data.path(), serveSource, {}, [&](StagingStep step) {
        if (step == StagingStep::progressSaved && !saved.exchange(true)) {
            atFirstSave();
        }
    });
    struct Mutable {
        const fs::path& item;
        ~Mutable() { setImmutable(item, false); }
    } clearedAtTheEnd{partial};
    int refusal = -1;
    if (GetParam() == Refused::whileItRuns) {
        atFirstSave = [&] {
            refusal = setImmutable(partial, true);
        };
    } else {
        atFirstSave = [&] {
            engine.coordinator().pause(job.id);
        };
    }
    engine.queue().addInstance(instance);
    engine.coordinator().enqueue({job});
    std::optional<TransferJob> stopped = engine.runToRest(job.id);
    ASSERT_TRUE(saved) << "the download never saved progress";
    if (GetParam() == Refused::whileItWaits) {
        ASSERT_TRUE(stopped && stopped->state.is(TransferState::Case::paused));
        refusal = setImmutable(partial, true);
        if (refusal == 0) {
            engine.coordinator().resume(job.id);
            stopped = engine.runToRest(job.id);
        }
    }
    if (refusal == ENOTTY || refusal == EOPNOTSUPP || refusal == EPERM || refusal == EINVAL) {
        GTEST_SKIP() << "items cannot be made immutable here: " << std::strerror(refusal);
    }
    ASSERT_EQ(refusal, 0) << "the file could not be made immutable: " << std::strerror(refusal);
    ASSERT_TRUE(stopped && stopped->state.is(TransferState::Case::needsAttention))
        << (stopped ? stopped->statusDetail.value_or("no detail") : "gone");
    EXPECT_EQ(stopped->state.issue(), TransferIssue::destinationUnavailable) << "no Locate Folder";
    EXPECT_EQ(stopped->statusDetail, std::string(DownloadError::writeRefused().what()));
    EXPECT_TRUE(fs::exists(partial));

    ASSERT_EQ(setImmutable(partial, false), 0);
    const std::size_t readsBefore = engine.server().reads().size();
    engine.queue().relocate(job.id, job.destination);
    engine.coordinator().resume(job.id);
    const std::optional<TransferJob> rested = engine.runToRest(job.id);
    expectPublishedOnceUnderItsOwnName(rested, destination, RemoteEntryKind::file);
    std::uint64_t below = 0;
    const std::vector<FakeReadRecord> reads = engine.server().reads();
    for (std::size_t index = readsBefore; index < reads.size(); ++index) {
        if (reads[index].offset < FileCopier::chunkLength) {
            below += reads[index].length;
        }
    }
    EXPECT_LE(below, 2 * FileCopier::verificationWindow) << "durable bytes fetched again";
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedWrites, ::testing::Values(Refused::whileItRuns, Refused::whileItWaits),
                         [](const auto& info) {
                             return std::string(info.param == Refused::whileItRuns ? "WhileItRuns"
                                                                                   : "WhileItWaits");
                         });

} // namespace
} // namespace quillmere::testing
