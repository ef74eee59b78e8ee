#include "FileSystemDownloadCases.h"

#include "QuillmerePowerLoss/DownloadEngine.h"
#include "QuillmereTransfers/Download/FileCopier.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"

#include <algorithm>

namespace quillmere::testing {

namespace fs = std::filesystem;
using namespace interrupted;

namespace {

// Every step a file job may take, on one file system or another: where links are refused, a file may be
// moved as a folder is, through a placeholder.
const KillStep fileSteps[] = {
    {StagingStep::temporaryNameSaved, 1, "temporaryNameSaved"},
    {StagingStep::linkMade, 1, "linkedAsPartial"},
    {StagingStep::placeholderMade, 1, "placeholderAsPartial"},
    {StagingStep::payloadMoved, 1, "payloadMoved"},
    {StagingStep::progressSaved, 1, "firstChunkSaved"},
    {StagingStep::publicationPlanned, 1, "publicationPlanned"},
    {StagingStep::linkMade, 2, "linkedUnderItsName"},
    {StagingStep::placeholderMade, 2, "placeholderUnderItsName"},
    {StagingStep::publicationMoved, 1, "publicationMoved"},
    {StagingStep::probeItemsMade, 1, "insideTheLinkProbe"},
};

// A folder is never linked.
const KillStep folderSteps[] = {
    {StagingStep::temporaryNameSaved, 1, "temporaryNameSaved"},
    {StagingStep::placeholderMade, 1, "placeholderAsPartial"},
    {StagingStep::payloadMoved, 1, "payloadMoved"},
    {StagingStep::progressSaved, 1, "firstChunkSaved"},
    {StagingStep::publicationPlanned, 1, "publicationPlanned"},
    {StagingStep::placeholderMade, 2, "placeholderUnderItsName"},
    {StagingStep::partMoved, 1, "firstPartMoved"},
    {StagingStep::publicationMoved, 1, "publicationMoved"},
    {StagingStep::probeItemsMade, 1, "insideTheRenameProbe"},
    {StagingStep::probeItemsMade, 2, "insideTheRenameProbeRenamed"},
};

std::string kindName(RemoteEntryKind kind) {
    return kind == RemoteEntryKind::file ? "File" : "Folder";
}

} // namespace

std::string caseName(const FileSystemDownload& each) {
    return testName(each.fileSystem) + "_" + kindName(each.kind);
}

std::string caseName(const FileSystemKill& each) {
    return testName(each.fileSystem) + "_" + kindName(each.kind) + "_" + each.step.name;
}

void PrintTo(const FileSystemDownload& each, std::ostream* out) {
    *out << caseName(each);
}

void PrintTo(const FileSystemKill& each, std::ostream* out) {
    *out << caseName(each);
}

std::vector<FileSystemDownload> downloadCases(const std::vector<FileSystemKind>& fileSystems) {
    std::vector<FileSystemDownload> cases;
    for (const FileSystemKind fileSystem : fileSystems) {
        for (const RemoteEntryKind kind : {RemoteEntryKind::file, RemoteEntryKind::directory}) {
            cases.push_back({fileSystem, kind});
        }
    }
    return cases;
}

std::vector<FileSystemKill> killCases(const std::vector<FileSystemKind>& fileSystems) {
    std::vector<FileSystemKill> cases;
    for (const FileSystemKind fileSystem : fileSystems) {
        for (const KillStep& step : fileSteps) {
            cases.push_back({fileSystem, RemoteEntryKind::file, step});
        }
        for (const KillStep& step : folderSteps) {
            cases.push_back({fileSystem, RemoteEntryKind::directory, step});
        }
    }
    return cases;
}

void FileSystemDownloads::SetUp() {
    mount(GetParam().fileSystem, caseName(GetParam()));
}

void FileSystemKills::SetUp() {
    mount(GetParam().fileSystem, caseName(GetParam()));
}

// The application's way: the coordinator prepares the partial item when the job is queued, and the worker
// goes on with it.
TEST_P(FileSystemDownloads, ADownloadIsPublishedOnceUnderItsOwnName) {
    const FileSystemDownload& each = GetParam();
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, each.kind, instance.id);
    std::optional<TransferJob> rested;
    {
        DownloadEngine engine(data.path(), serveSource);
        engine.queue().addInstance(instance);
        engine.coordinator().enqueue({job});
        rested = engine.runToRest(job.id);
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
    }
    expectPublishedOnceUnderItsOwnName(rested, destination, each.kind);
}

// The engine is killed at the step; the next start resumes the job without anyone's help. Jobs are queued
// straight into the queue, so that the worker makes every move, under the observer that ends it.
TEST_P(FileSystemKills, TheNextStartPublishesTheDownloadOnceUnderItsOwnName) {
    const FileSystemKill& each = GetParam();
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, each.kind, instance.id);

    const ChildRun child = runUntilKilled(job, instance, data.path(), each.step);

    // Only FAT through fusefat loses a renamed folder's contents: everywhere else a folder of the
    // download's own items alone moves as one.
    if (each.step.step == StagingStep::partMoved && each.fileSystem != FileSystemKind::fat) {
        EXPECT_TRUE(child.restedCompleted())
            << "published item by item where the folder could move as one: " << child.describe();
    }
    if (const std::optional<std::string> path = notOnThisPath(child, each.step)) {
        GTEST_SKIP() << *path;
    }
    ASSERT_TRUE(child.killed()) << child.describe()
                                << "\nthe download folder holds:" << describeFolder(destination);
    // Only what was not durable is fetched again, besides the windows that check each resume point.
    const std::uint64_t size =
        each.kind == RemoteEntryKind::file ? fileSize : fileSize + bytesOf("small").size();
    const std::uint64_t resumeChecks = 3 * 2 * FileCopier::verificationWindow;
    const std::uint64_t durable = durableRecorded(destination, job.id);
    std::optional<TransferJob> rested;
    std::uint64_t served = 0;
    {
        DownloadEngine engine(data.path(), serveSource);
        rested = engine.runToRest(job.id);
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
        served = bytesServed(engine.server());
    }
    SCOPED_TRACE("steps passed before the kill: " + child.steps);
    expectPublishedInPlace(rested, destination, each.kind);
    EXPECT_LE(served, size - std::min(size, durable) + resumeChecks)
        << "durable bytes fetched again (" << durable << " were durable)";
}

} // namespace quillmere::testing
