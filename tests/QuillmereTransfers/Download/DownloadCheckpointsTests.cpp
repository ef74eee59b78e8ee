#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadTestSupport.h"
#include "QuillmereTransfers/Download/DownloadCheckpoints.h"
#include "support/TemporaryDirectory.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

const RemoteFileVersion served{8, Date{700000000}};
const std::string servedText = "abcdefgh";

// A file job's work area, prepared in a folder of its own, whose syncs go through `sync`.
class DownloadCheckpointsTests : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    const fs::path destination = fs::canonical(directory.path());
    const TransferJob job = downloadJob(destination, "/srv/a.bin", "a.bin", RemoteEntryKind::file, served);
    const ManualClock clock;

    DownloadWorkArea prepare(FolderSyncs::Sync sync = {}) {
        return DownloadWorkArea::prepare(job, folderURL(destination), {},
                                         std::make_shared<FolderSyncs>(std::move(sync)));
    }
    fs::path manifestPath(const DownloadWorkArea& work) const { return pathOf(work.manifestURL()); }
};

// The whole file written through the copy's open and handed to a checkpoint.
void writeWholeFile(DownloadWorkArea& work, DownloadCheckpoints& checkpoints) {
    FileDescriptor file = std::move(work.openEntryFile(0).fd);
    writeAll(file.get(), servedText.data(), servedText.size());
    auto written = std::make_shared<WrittenBytes>();
    written->append(bytesOf(servedText));
    checkpoints.written(0, file.get(), served, served.byteCount, written, true, served.byteCount);
}

// A checkpoint hands the manifest over once both the data and the manifest's new text are durable; it waits
// for them at once. Either flush failing fails the checkpoint and leaves the manifest, on disk and in memory,
// as the checkpoint found it: nothing claims bytes a failed flush may have dropped, and the completed file's
// publication is not planned.
TEST_F(DownloadCheckpointsTests, AFailedFlushOfEitherKindLeavesTheManifestAsItWas) {
    struct Case {
        const char* name;
        bool dataFails;
        bool manifestFails;
        const char* thrown;
    };
    const Case cases[] = {
        {"the data's flush fails", true, false, "data"},
        {"the manifest's flush fails", false, true, "manifest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(destination);
        fs::create_directory(destination);
        bool armed = false; // once prepared
        DownloadWorkArea work = prepare([&](FolderSyncs::Kind kind, int fd) {
            const std::string path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
            if (armed && c.dataFails && path.ends_with(".partial")) {
                throw std::system_error(EIO, std::generic_category(), "data");
            }
            if (armed && c.manifestFails && path.ends_with("manifest.json.tmp")) {
                throw std::system_error(EIO, std::generic_category(), "manifest");
            }
            FolderSyncs::systemSync(kind, fd);
        });
        armed = true;
        const std::string before = fileText(manifestPath(work));
        const DownloadManifest beforeInMemory = work.manifest();
        {
            DownloadCheckpoints checkpoints(work, clock, std::chrono::hours(1), served.byteCount);
            writeWholeFile(work, checkpoints);
            try {
                checkpoints.commit();
                ADD_FAILURE() << "the checkpoint succeeded";
            } catch (const std::system_error& error) {
                EXPECT_STREQ(error.what(), (std::string(c.thrown) + ": Input/output error").c_str());
            }
        }
        EXPECT_EQ(fileText(manifestPath(work)), before);
        // The slot the preparation left may wait there still, untouched; nothing there is a record.
        EXPECT_EQ(storedManifest(work), decodeManifest(before));
        const fs::path temporary = manifestPath(work).parent_path() / "manifest.json.tmp";
        if (fs::exists(temporary)) {
            EXPECT_EQ(fileText(temporary), std::string(StagingFolder::manifestSlotLength, ' '));
        }
        EXPECT_EQ(work.manifest(), beforeInMemory);
        EXPECT_EQ(work.manifest().entries[0].durableBytes, 0u);
        EXPECT_FALSE(work.manifest().plannedDestination);
    }
}

// The manifest's new text takes its name only once what it claims is durable: until the claims are awaited,
// the old manifest stays and the new text waits under the temporary name. The run's first save writes its
// record into the slot there only once the claims are durable, and leaves it beside the manifest before it,
// which the next save first makes the manifest. A checkpoint that succeeds then records the file complete,
// with its publication planned.
TEST_F(DownloadCheckpointsTests, TheManifestTakesItsNameOnlyOnceItsClaimsAreDurable) {
    DownloadWorkArea work = prepare();
    const std::string before = fileText(manifestPath(work));
    const fs::path temporary = manifestPath(work).parent_path() / "manifest.json.tmp";
    bool awaited = false;
    work.manifest().entries[0].durableBytes = 2;
    work.saveClaims([&] {
        awaited = true;
        EXPECT_EQ(fileText(manifestPath(work)), before);
        EXPECT_EQ(storedManifest(work), decodeManifest(before));
    });
    EXPECT_TRUE(awaited);
    EXPECT_EQ(fileText(manifestPath(work)), before);
    EXPECT_EQ(storedManifest(work).entries[0].durableBytes, 2u);

    awaited = false;
    work.manifest().entries[0].durableBytes = 3;
    work.saveClaims([&] {
        awaited = true;
        EXPECT_EQ(decodeManifest(fileText(manifestPath(work))).entries[0].durableBytes, 2u);
        ASSERT_TRUE(fs::exists(temporary));
        EXPECT_EQ(decodeManifest(fileText(temporary)).entries[0].durableBytes, 3u);
    });
    EXPECT_TRUE(awaited);
    EXPECT_EQ(storedManifest(work).entries[0].durableBytes, 3u);
    EXPECT_FALSE(fs::exists(temporary));

    DownloadCheckpoints checkpoints(work, clock, std::chrono::hours(1), served.byteCount);
    writeWholeFile(work, checkpoints);
    checkpoints.commit();
    const DownloadManifest stored = storedManifest(work);
    EXPECT_EQ(stored.entries[0].durableBytes, served.byteCount);
    EXPECT_TRUE(stored.entries[0].complete);
    EXPECT_TRUE(stored.plannedDestination);
    EXPECT_EQ(stored, work.manifest());
}

// A pause or a quit at full speed: a background checkpoint's report throws CancellationError (the attempt no
// longer wants reports) while the copy has handed the next chunk and let go of its file. The checkpoints
// themselves hold: commit() records what is pending, that chunk and the stamp of what the copy left, so that
// nothing written stays past the recorded length and the next start may be spared the reading. Any other
// failure of a report stops the checkpoints as before: nothing more is recorded.
TEST_F(DownloadCheckpointsTests, ACancelledReportStillRecordsWhatTheLetGoLeft) {
    struct Case {
        const char* name;
        std::function<void()> failReport;
        bool recorded;
    };
    const Case cases[] = {
        {"the report is cancelled", [] { throw CancellationError(); }, true},
        {"the report fails", [] { throw std::runtime_error("report"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(destination);
        fs::create_directory(destination);
        DownloadWorkArea work = prepare();
        bool failing = false;
        DownloadCheckpoints checkpoints(work, clock, std::chrono::hours(1), 4,
                                        [&](std::uint64_t, std::size_t, DownloadFileCounts, std::uint64_t) {
                                            if (failing) {
                                                c.failReport();
                                            }
                                        });
        DownloadWorkArea::EntryFile local = work.openEntryFile(0);
        auto written = std::make_shared<WrittenBytes>();
        const auto write = [&](std::size_t from, std::size_t length) {
            writeAll(local.fd.get(), servedText.data() + from, length);
            written->append(bytesOf(servedText.substr(from, length)));
            checkpoints.written(0, local.fd.get(), served, from + length, written, false, length);
        };
        write(0, 4);
        failing = true;
        checkpoints.commitIfDue(); // a chunk's worth: checkpointed in the background, its report fails
        EXPECT_ANY_THROW(checkpoints.waitForCheckpoints());
        write(4, 4);
        const DownloadWorkArea::LeftFile left = work.letGoOfEntryFile(0, local);
        ASSERT_TRUE(left.stamp);
        checkpoints.leftAs(0, left);
        checkpoints.commitQuietly();

        const DownloadManifest stored = storedManifest(work);
        EXPECT_EQ(stored.entries[0].durableBytes, c.recorded ? 8u : 4u);
        EXPECT_EQ(stored.entries[0].leftStamp, c.recorded ? left.stamp : std::nullopt);
    }
}

} // namespace
} // namespace quillmere::testing
