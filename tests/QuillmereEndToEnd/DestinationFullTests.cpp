#include "CoordinatorEndToEndFixture.h"
#include "QuillmereTransfers/Job/DownloadError.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

// A tmpfs of `size` bytes mounted on `mountPoint` (needs root, as the tests have in CI), detached when the
// object goes, with a filler file that takes up as much of it as a test wants.
class SmallVolume {
public:
    SmallVolume(fs::path mountPoint, std::uint64_t size) : root_(std::move(mountPoint)) {
        fs::create_directory(root_);
        const std::string options = "size=" + std::to_string(size) + ",mode=0755";
        if (::mount("tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            throwSystemError(errno, "mount tmpfs on " + root_.string());
        }
        filler_ = FileDescriptor(::open((root_ / "filler").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!filler_) {
            throwSystemError(errno, "create filler");
        }
    }
    ~SmallVolume() {
        filler_.reset();
        ::umount2(root_.c_str(), MNT_DETACH);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    const fs::path& root() const { return root_; }

    // Grows the filler until about `room` bytes are left free (never shrinks it).
    void leaveRoom(std::uint64_t room) {
        struct statvfs volume {};
        if (::statvfs(root_.c_str(), &volume) != 0) {
            throwSystemError(errno, "statvfs");
        }
        const std::uint64_t available = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
        if (available <= room) {
            return;
        }
        const off_t length = static_cast<off_t>(fs::file_size(root_ / "filler") + available - room);
        if (::fallocate(filler_.get(), 0, 0, length) != 0) {
            throwSystemError(errno, "fallocate filler");
        }
    }
    void removeFiller() {
        if (::ftruncate(filler_.get(), 0) != 0) {
            throwSystemError(errno, "truncate filler");
        }
    }

private:
    fs::path root_;
    FileDescriptor filler_;
};

struct SpaceCase {
    const char* name;
    bool runsOutDuringCopy; // else the room is too small before the copy starts
};

void PrintTo(const SpaceCase& value, std::ostream* out) {
    *out << value.name;
}

class DestinationFullTests : public ::testing::TestWithParam<SpaceCase> {};

// Either way the job stops as out of space with what it has made durable kept in its partial item; once
// space is freed, resuming it completes the download with the served bytes.
TEST_P(DestinationFullTests, OutOfSpaceStopsKeepingTheDataAndResumesOnceSpaceIsFree) {
    constexpr std::uint64_t size = 12 * MiB;
    constexpr std::uint64_t filledAfter = 2 * MiB;
    const bool duringCopy = GetParam().runsOutDuringCopy;
    const std::string served = randomContent(size, 21);
    const ServedScratchFolder scratch("space");
    scratch.writeFile("data.bin", served);

    TemporaryDirectory volumeFolder; // outlives the engine's folders and the mount
    std::unique_ptr<SmallVolume> volume;
    std::atomic<std::uint64_t> durableWhenFilled = 0;
    std::atomic<std::int64_t> resumedFrom = -1; // durable bytes of the second attempt's first report
    CoordinatorEndToEnd engine([&](const DownloadProgress& report, int attempt) {
        if (duringCopy && attempt == 1 && durableWhenFilled == 0 && report.durableBytes >= filledAfter &&
            report.durableBytes < size) {
            durableWhenFilled = report.durableBytes;
            volume->leaveRoom(MiB);
        }
        std::int64_t unset = -1;
        if (attempt == 2) {
            resumedFrom.compare_exchange_strong(unset, static_cast<std::int64_t>(report.durableBytes));
        }
    });
    volume = std::make_unique<SmallVolume>(volumeFolder / "volume", 24 * MiB);
    const fs::path destination = volume->root() / "Downloads";
    fs::create_directory(destination);
    writeFileAtomically(destination / "keep.txt", "not part of the download");
    if (!duringCopy) {
        volume->leaveRoom(4 * MiB);
    }
    const TransferJob job =
        engine.download(scratch.remotePath(TestServer::sshd, "data.bin"), destination, "data.bin");

    const TransferJob stopped = engine.waitToRest(job.id, true);
    EXPECT_EQ(stopped.state, TransferState::needsAttention(TransferIssue::diskFull));
    EXPECT_EQ(stopped.statusDetail, std::string(DownloadError::insufficientSpace().what()));
    EXPECT_FALSE(fs::exists(destination / "data.bin"));
    const auto manifest = savedManifest(destination);
    ASSERT_TRUE(manifest && manifest->temporaryName);
    const std::uint64_t durable = manifest->entries.at(0).durableBytes;
    if (duringCopy) {
        ASSERT_NE(durableWhenFilled.load(), 0u) << "the copy ended before the room was taken";
        EXPECT_GE(durable, durableWhenFilled.load()) << "durable data was lost";
    }
    const std::string partial = readFile(destination / *manifest->temporaryName);
    ASSERT_GE(partial.size(), durable);
    EXPECT_TRUE(partial.compare(0, durable, served, 0, durable) == 0) << "the durable prefix differs";

    volume->removeFiller();
    engine.coordinator->resume(job.id);
    const TransferJob done = engine.waitToRest(job.id, true);
    ASSERT_TRUE(done.state.is(TransferState::Case::completed)) << done.statusDetail.value_or("");
    EXPECT_EQ(resumedFrom.load(), static_cast<std::int64_t>(durable))
        << "the resumed attempt starts from the kept data";
    EXPECT_TRUE(readFile(destination / "data.bin") == served);
    EXPECT_EQ(namesIn(destination), (std::vector<std::string>{"data.bin", "keep.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Space, DestinationFullTests,
                         ::testing::Values(SpaceCase{"BeforeTheCopy", false},
                                           SpaceCase{"DuringTheCopy", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quillmere
