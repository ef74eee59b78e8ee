#include "DestinationChangeCases.h"

#include "QuillmerePowerLoss/DownloadEngine.h"
#include "QuillmereTransfers/Disk/DestinationAccess.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "support/TemporaryDirectory.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <sys/mount.h>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmere::testing {

namespace fs = std::filesystem;
using namespace interrupted;

namespace {

constexpr std::string_view unavailableText =
    "The destination is unavailable. Reconnect the disk or choose the folder again.";

// Runs the queued `job` until it rests: stopped with the destination unavailable, the row offering Locate
// Folder, and never completed.
void expectStopsUnavailable(DownloadEngine& engine, const TransferJob& job) {
    const std::optional<TransferJob> stopped = engine.runToRest(job.id);
    ASSERT_TRUE(stopped && stopped->state.is(TransferState::Case::needsAttention))
        << "the job rests " << (stopped ? TransferState::caseName(stopped->state.stateCase()) : "gone")
        << ": " << (stopped ? stopped->statusDetail.value_or("no detail") : "");
    EXPECT_EQ(stopped->state.issue(), TransferIssue::destinationUnavailable);
    EXPECT_EQ(stopped->statusDetail, unavailableText);
}

// Every item below `folder`, by its path relative to it; none where the folder is gone.
std::set<std::string> itemsBelow(const fs::path& folder) {
    std::set<std::string> items;
    std::error_code error;
    for (fs::recursive_directory_iterator item(folder, error), end; !error && item != end;
         item.increment(error)) {
        items.insert(fs::relative(item->path(), folder).string());
    }
    return items;
}

// Removes `folder` with everything in it as rm -rf does: one pass over what it holds, deepest first, each
// failure left as it is. (A pass that looked again would chase FUSE's hidden names for ever: an open file
// removed takes one, and removing that one gives it another.) Returns whether the folder is gone.
bool removeAsRmDoes(const fs::path& folder) {
    std::vector<fs::path> items;
    std::error_code error;
    for (fs::recursive_directory_iterator item(folder, error), end; !error && item != end;
         item.increment(error)) {
        items.push_back(item->path());
    }
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
        ::remove(item->c_str()); // unlink, or rmdir for a folder
    }
    ::rmdir(folder.c_str());
    return !fs::exists(folder, error) && !error;
}

// What Locate Folder does with the folder the user picks: the job goes there, and resumes.
void locate(DownloadEngine& engine, const TransferJob& job, const fs::path& folder) {
    DownloadDestination moved = job.destination;
    moved.directory = URL::fileURL(folder.string(), true);
    moved.volume = DestinationAccess::volumeOf(moved.directory);
    engine.queue().relocate(job.id, moved);
    engine.coordinator().resume(job.id);
}

// Where the folder is renamed: at the first chunk made durable, once the final name is planned (before the
// payload moves there), and once the payload is published (before the job says so).
const KillStep renameSteps[] = {
    {StagingStep::progressSaved, 1, "while it copies"},
    {StagingStep::publicationPlanned, 1, "as it publishes"},
    {StagingStep::published, 1, "once published, before it reports"},
};

} // namespace

void ChangedDestinations::SetUp() {
    mount(GetParam().fileSystem, "Changed_" + caseName(GetParam()));
}

void DetachedDisks::SetUp() {
    mountOwn(GetParam().fileSystem);
}

// The user renames the download folder (mv) under a running download. Nothing is reported complete at the
// path where nothing is: the job stops with the destination unavailable, and Locate Folder on the renamed
// folder finishes the download there, published once, with nothing of the engine's left beside it. (FAT
// through fusefat loses what a folder holds when it is renamed: there the stop alone is asked.)
TEST_P(ChangedDestinations, AFolderRenamedUnderTheDownloadStopsItUntilLocateFolderFinishesItThere) {
    const FileSystemDownload& each = GetParam();
    int round = 0;
    for (const KillStep& when : renameSteps) {
        SCOPED_TRACE(std::string("renamed ") + when.name);
        ++round;
        const fs::path folder = destination / ("dl" + std::to_string(round));
        const fs::path renamed = destination / ("dl" + std::to_string(round) + " renamed");
        fs::create_directory(folder);
        const TemporaryDirectory roundData;
        const ConnectionInstance instance = makeInstance(1);
        const TransferJob job = downloadJobInto(folder, each.kind, instance.id);
        std::atomic<int> seen = 0;
        std::atomic<bool> moved = false;
        std::error_code renameError;
        DownloadEngine engine(roundData.path(), serveSource, {}, [&](StagingStep step) {
            if (step == when.step && ++seen == when.occurrence) {
                fs::rename(folder, renamed, renameError);
                moved = true;
            }
        });
        engine.queue().addInstance(instance);
        engine.coordinator().enqueue({job});
        ASSERT_NO_FATAL_FAILURE(expectStopsUnavailable(engine, job))
            << "the renamed folder holds:" << describeFolder(renamed);
        ASSERT_TRUE(moved) << "the download never reached the step";
        ASSERT_FALSE(renameError) << renameError.message();
        EXPECT_FALSE(fs::exists(folder)) << "made again at the old path:" << describeFolder(folder);
        if (each.fileSystem == FileSystemKind::fat) {
            continue; // fusefat loses what a folder holds when it is renamed: there is nothing to go on with
        }

        locate(engine, job, renamed);
        expectPublishedOnceUnderItsOwnName(engine.runToRest(job.id), renamed, each.kind);
    }
}

// The user removes the download folder (rm -rf) under a running download. Where files open in it keep it
// from going (FUSE keeps an open file's data under a hidden name until it is closed), the removal fails; the
// engine makes nothing more in the folder, the job stops with the same words on every disk, and once it has
// stopped the folder can be removed.
TEST_P(ChangedDestinations, AFolderRemovedUnderTheDownloadStopsItAndGetsNothingMore) {
    const FileSystemDownload& each = GetParam();
    const fs::path folder = destination / "dl";
    fs::create_directory(folder);
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(folder, each.kind, instance.id);
    std::atomic<bool> removed = false;
    std::set<std::string> left; // what the removal left, before the download went on
    DownloadEngine engine(data.path(), serveSource, {}, [&](StagingStep step) {
        if (step == StagingStep::progressSaved && !removed.exchange(true)) {
            removeAsRmDoes(folder);
            left = itemsBelow(folder);
        }
    });
    engine.queue().addInstance(instance);
    engine.coordinator().enqueue({job});
    ASSERT_NO_FATAL_FAILURE(expectStopsUnavailable(engine, job))
        << "the folder holds:" << describeFolder(folder);
    ASSERT_TRUE(removed) << "the download never saved progress";
    RecordProperty("leftByTheRemoval", std::to_string(left.size()) + " items");

    for (const std::string& item : itemsBelow(folder)) {
        EXPECT_TRUE(left.contains(item)) << item << " made after the folder was removed";
    }
    // Files closed on FUSE lose their hidden names once the daemon hears of it, a moment after the close.
    bool gone = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(gone = removeAsRmDoes(folder)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the folder cannot be removed once the job stopped:" << describeFolder(folder);
}

// The disk of the download folder is unmounted lazily (umount -l) under a running download: the download
// could go on writing into the detached disk, and the mount folder is empty. The job stops with the
// destination unavailable, having written nothing beneath the mount folder; once the disk is back, Resume
// finishes the download on it, with nothing of the engine's left beside it.
TEST_P(DetachedDisks, ADiskUnmountedLazilyUnderADownloadStopsItUntilTheDiskIsBack) {
    const FileSystemDownload& each = GetParam();
    const fs::path mountPoint = own->mounted().mountPoint;
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, each.kind, instance.id);
    std::atomic<bool> detached = false;
    std::atomic<int> detachError = 0;
    DownloadEngine engine(data.path(), serveSource, {}, [&](StagingStep step) {
        if (step == StagingStep::progressSaved && !detached.exchange(true)) {
            if (::umount2(mountPoint.c_str(), MNT_DETACH) != 0) {
                detachError = errno;
            }
        }
    });
    engine.queue().addInstance(instance);
    engine.coordinator().enqueue({job});
    ASSERT_NO_FATAL_FAILURE(expectStopsUnavailable(engine, job));
    ASSERT_TRUE(detached) << "the download never saved progress";
    ASSERT_EQ(detachError, 0) << std::generic_category().message(detachError);
    EXPECT_TRUE(fs::is_empty(mountPoint)) << "written beneath the mount point:" << describeFolder(mountPoint);

    std::string error;
    ASSERT_TRUE(own->remount(error)) << "the disk could not be mounted again: " << error;
    engine.coordinator().resume(job.id);
    expectPublishedOnceUnderItsOwnName(engine.runToRest(job.id), destination, each.kind);
}

} // namespace quillmere::testing
