#include "FileSystemDownloadSupport.h"
#include "QuillmerePowerLoss/DownloadEngine.h"
#include "QuillmereTransfers/DownloadError.h"
#include "QuillmereTransfers/FileCopier.h"
#include "QuillmereTransfers/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/TransferTestFixtures.h"
#include "support/TemporaryDirectory.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

// The partial file is made immutable once the first chunk is durable. The job stops saying the disk refused
// the write, with Locate Folder, not that the folder lacks permission; once the file takes writes again,
// Locate Folder on the same folder goes on from what was durable, and the download is published once, byte
// for byte.
TEST(RefusedWrites, AWriteTheDiskRefusesStopsTheJobAsSuchAndLocateFolderGoesOn) {
    TemporaryDirectory root;
    TemporaryDirectory data;
    const fs::path destination = root / "Downloads";
    fs::create_directory(destination);
    const fs::path partial = destination / "big.bin.partial";
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, RemoteEntryKind::file, instance.id);

    std::atomic<int> refusal = -1;
    DownloadEngine engine(data.path(), serveSource, {}, [&](StagingStep step) {
        int unset = -1;
        if (step == StagingStep::progressSaved && refusal.load() == unset) {
            refusal = setImmutable(partial, true);
        }
    });
    struct Mutable {
        const fs::path& item;
        ~Mutable() { setImmutable(item, false); }
    } clearedAtTheEnd{partial};
    engine.queue().addInstance(instance);
    engine.coordinator().enqueue({job});
    const std::optional<TransferJob> stopped = engine.runToRest(job.id);
    if (refusal == ENOTTY || refusal == EOPNOTSUPP || refusal == EPERM || refusal == EINVAL) {
        GTEST_SKIP() << "items cannot be made immutable here: " << std::strerror(refusal);
    }
    ASSERT_EQ(refusal, 0) << "the download never saved progress, or the file could not be made immutable";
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

} // namespace
} // namespace quillmere::testing
