/*
 * Checks that a download interrupted at a chosen step is finished correctly by a later attempt.
 * The crash tests fork a child that runs the job until an observer ends the process at a given
 * step; the parent then runs the same job to its end and inspects the destination folder. Nothing
 * passes between the two runs except the job and what the child left on disk. The remaining tests
 * run in one process: they cover the fallback for refused exclusive renames, and which temporary
 * items a resume may continue in when the file system proves no identity.
 */
#include "InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Download/DownloadWorker.h"
#include "support/HidingIdentityAttributes.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;
using namespace quillmere::testing::interrupted;

// Differs from the child's other exit codes, 0 for a job that finished and 2 for one that threw,
// so a match proves the child died at the requested point.
constexpr int crashedCode = 77;

// Names one moment of a run. A step can be reached several times, so {progressSaved, 2} lets the
// first saved progress pass and ends the child at the second.
struct CrashPoint {
    StagingStep step;
    int occurrence; // the n-th time the step is reached
    const char* name;
};

// Used for file and folder jobs alike, so a point added here must be reached by both kinds; a job
// that never reaches it makes the child exit with 0 and fails the test.
const CrashPoint crashPoints[] = {
    {StagingStep::itemsCreated, 1, "payloadCreated"},
    {StagingStep::temporaryNameSaved, 1, "temporaryNameSaved"},
    {StagingStep::payloadMoved, 1, "payloadMoved"},
    {StagingStep::progressSaved, 1, "firstChunk"},
    {StagingStep::progressSaved, 2, "secondChunk"},
    {StagingStep::publicationPlanned, 1, "publicationPlanned"},
    {StagingStep::publicationMoved, 1, "publicationMoved"},
    {StagingStep::published, 1, "published"},
};

// Steps only a folder job takes: its items are created level by level once the folders are listed.
const CrashPoint folderCrashPoints[] = {
    {StagingStep::itemsCreated, 2, "firstLevelCreated"},
    {StagingStep::itemsCreated, 3, "secondLevelCreated"},
};

// Runs `job` in a child process that ends itself at the crash point, the way a power cut or a kill would
// end it: no destructor, no flush, no clean-up. Returns the child's exit code.
int crashChild(const TransferJob& job, const CrashPoint& point,
               ExclusiveRenames renames = ExclusiveRenames::whereSupported) {
    // The child is a copy of the test process, so each path through its branch must end in _exit;
    // returning would let it carry on with the parent's tests. The alarm bounds a hung child: its
    // signal ends the process, and the parent's wait returns.
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(30);
        auto server = std::make_shared<FakeRemoteServer>();
        serveSource(*server);
        int reached = 0;
        DownloadWorkerSettings settings;
        // No time has to pass between checkpoints, so progress is saved early enough for the first
        // and second progressSaved points to be reached while the job still runs.
        settings.checkpointInterval = std::chrono::nanoseconds(0);
        settings.exclusiveRenames = renames;
        // The count rises only for the matching step, since the left side of && is tested first.
        // For {itemsCreated, 2} the first match makes reached 1 and the run goes on; the second
        // makes it 2 and the process ends inside the callback, before the worker can do anything
        // more.
        settings.observer = [&](StagingStep step) {
            if (step == point.step && ++reached == point.occurrence) {
                ::_exit(crashedCode);
            }
        };
        // An exception must not leave the child's branch, as the test framework's copy in the
        // child would then handle it. It becomes exit code 2, which the caller's assertion reports
        // as a point not reached.
        try {
            DownloadWorker(server->connector(), settings)
                .run(job, ConnectionProfile(), [](const DownloadProgress&) {});
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    // Waiting until the child is gone ensures that it no longer changes the destination when the
    // caller resumes the job there.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code is only meaningful after a normal exit. A child ended by a signal, such as the
    // alarm's, yields -1, which equals none of the codes above.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `job` to its end in this process.
DownloadResult resume(const TransferJob& job, ExclusiveRenames renames = ExclusiveRenames::whereSupported) {
    // A new server serves the same source, and no observer is set, so this run is not interrupted.
    // The renames mode should be the one the crashed run had, so that the resume meets the same
    // file system behaviour.
    auto server = std::make_shared<FakeRemoteServer>();
    serveSource(*server);
    DownloadWorkerSettings settings;
    settings.exclusiveRenames = renames;
    return DownloadWorker(server->connector(), settings)
        .run(job, ConnectionProfile(), [](const DownloadProgress&) {});
}

// Runs each point against a destination where the wanted names are already taken, so a resume must
// also keep to the variant names. The folder check is a member because the derived suite shares it
// with other points.
class DownloadCrashTests : public ::testing::TestWithParam<CrashPoint> {
protected:
    // Declared before destination, whose initializer uses it; members are initialized in this
    // order.
    TemporaryDirectory directory;
    fs::path destination = directory / "Downloads";

    void SetUp() override {
        fs::create_directory(destination);
        seedTakenNames(destination);
    }

    void expectFolderResumesAfterCrash(const CrashPoint& point);
};

// The seeded items hold the plain name, so the file has to appear as "big (2).bin" whichever step
// the crash hit, whether before the final name was planned or after the move to it.
TEST_P(DownloadCrashTests, AFileJobResumesAfterACrashAtEveryStep) {
    const TransferJob job =
        downloadJob(destination, "/srv/big.bin", "big.bin", RemoteEntryKind::file, servedFileVersion());
    // Without this check a child that finished the job or failed early would leave nothing to
    // recover, and the assertions below could pass without testing a crash.
    ASSERT_EQ(crashChild(job, GetParam()), crashedCode) << "the child did not reach " << GetParam().name;

    const DownloadResult result = resume(job);

    EXPECT_EQ(result.destination.absoluteString(),
              URL::fileURL((destination / "big (2).bin").string()).absoluteString());
    expectPublishedFile(destination / "big (2).bin");
    expectTakenNamesUntouched(destination);
    const std::vector<std::string> names = namesIn(destination);
    // The seeded names already include two partial items. A third would be a temporary item of the
    // download that the resume neither continued in nor removed.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& name) { return name.ends_with(".partial"); }),
              2)
        << "nothing but the two existing partial items";
}

// A separate suite because a parameter list applies to every test of its suite: adding the folder
// points to DownloadCrashTests would also run them for a file job, which does not create items
// level by level.
class DownloadFolderCrashTests : public DownloadCrashTests {};

TEST_P(DownloadCrashTests, AFolderJobResumesAfterACrashAtEveryStep) {
    expectFolderResumesAfterCrash(GetParam());
}

TEST_P(DownloadFolderCrashTests, AFolderJobResumesAfterACrashAtEveryStep) {
    expectFolderResumesAfterCrash(GetParam());
}

// The job has no file version, unlike the file jobs, as it names a directory. A failed ASSERT
// returns from this helper only, which is enough because both callers do nothing after the call.
void DownloadCrashTests::expectFolderResumesAfterCrash(const CrashPoint& point) {
    const TransferJob job = downloadJob(destination, "/srv/tree", "tree", RemoteEntryKind::directory);
    ASSERT_EQ(crashChild(job, point), crashedCode) << "the child did not reach " << point.name;

    const DownloadResult result = resume(job);

    EXPECT_EQ(result.destination.absoluteString(),
              URL::fileURL((destination / "tree (2)").string()).absoluteString());
    expectPublishedFolder(destination / "tree (2)");
    expectTakenNamesUntouched(destination);
}

// Where the file system refuses exclusive renames, each move of the payload takes two steps: a file is
// linked under its new name and then unlinked under its old one; a folder, and a file where links are
// refused too, claims its new name with an empty placeholder and is then renamed over it. A crash between
// them must neither leave the old name as a second link of the file nor the placeholder under either name.
struct RefusedRenameCrash {
    // Decides which job the test builds, and so which steps can occur: linkMade is listed only for
    // files, placeholderMade for folders and for files without links.
    RemoteEntryKind kind;
    CrashPoint point;
    // Left out in the entries that allow links; those without links override it.
    ExclusiveRenames renames = ExclusiveRenames::refused;
};

constexpr auto withoutLinks = ExclusiveRenames::refusedWithoutLinks;

// The payload moves twice, first to its temporary name and then to its final one, so the
// occurrence tells which move is cut short. {linkMade, 1} stops with the file linked as a partial
// item; {linkMade, 2} lets that move finish and stops when the final name has just been linked.
const RefusedRenameCrash refusedRenameCrashes[] = {
    {RemoteEntryKind::file, {StagingStep::temporaryNameSaved, 1, "fileTemporaryNameSaved"}},
    {RemoteEntryKind::file, {StagingStep::linkMade, 1, "fileLinkedAsPartial"}},
    {RemoteEntryKind::file, {StagingStep::payloadMoved, 1, "filePayloadMoved"}},
    {RemoteEntryKind::file, {StagingStep::publicationPlanned, 1, "filePublicationPlanned"}},
    {RemoteEntryKind::file, {StagingStep::linkMade, 2, "fileLinkedUnderFinalName"}},
    {RemoteEntryKind::file, {StagingStep::publicationMoved, 1, "filePublicationMoved"}},
    {RemoteEntryKind::directory, {StagingStep::temporaryNameSaved, 1, "folderTemporaryNameSaved"}},
    {RemoteEntryKind::directory, {StagingStep::placeholderMade, 1, "folderPlaceholderAsPartial"}},
    {RemoteEntryKind::directory, {StagingStep::payloadMoved, 1, "folderPayloadMoved"}},
    {RemoteEntryKind::directory, {StagingStep::publicationPlanned, 1, "folderPublicationPlanned"}},
    {RemoteEntryKind::directory, {StagingStep::placeholderMade, 2, "folderPlaceholderUnderFinalName"}},
    {RemoteEntryKind::directory, {StagingStep::publicationMoved, 1, "folderPublicationMoved"}},
    {RemoteEntryKind::file,
     {StagingStep::temporaryNameSaved, 1, "unlinkedFileTemporaryNameSaved"},
     withoutLinks},
    {RemoteEntryKind::file,
     {StagingStep::placeholderMade, 1, "unlinkedFilePlaceholderAsPartial"},
     withoutLinks},
    {RemoteEntryKind::file, {StagingStep::payloadMoved, 1, "unlinkedFilePayloadMoved"}, withoutLinks},
    {RemoteEntryKind::file,
     {StagingStep::publicationPlanned, 1, "unlinkedFilePublicationPlanned"},
     withoutLinks},
    {RemoteEntryKind::file,
     {StagingStep::placeholderMade, 2, "unlinkedFilePlaceholderUnderFinalName"},
     withoutLinks},
    {RemoteEntryKind::file, {StagingStep::publicationMoved, 1, "unlinkedFilePublicationMoved"}, withoutLinks},
    // Inside the one-time probes of the file system, whose items a crash leaves in the staging folder.
    {RemoteEntryKind::file, {StagingStep::probeItemsMade, 1, "fileLinkProbe"}},
    {RemoteEntryKind::directory, {StagingStep::probeItemsMade, 1, "folderRenameProbeMade"}},
    {RemoteEntryKind::directory, {StagingStep::probeItemsMade, 2, "folderRenameProbeRenamed"}},
};

// Seeds no taken names, unlike DownloadCrashTests, so the plain name is free. A variant such as
// "big (2).bin" would therefore mean that the download took its own leftover for somebody else's
// item.
class RefusedRenameCrashTests : public ::testing::TestWithParam<RefusedRenameCrash> {
protected:
    TemporaryDirectory directory;
    fs::path destination = directory / "Downloads";

    void SetUp() override { fs::create_directory(destination); }
};

TEST_P(RefusedRenameCrashTests, TheDownloadIsPublishedOnceUnderItsOwnName) {
    const RefusedRenameCrash& crash = GetParam();
    const bool isFile = crash.kind == RemoteEntryKind::file;
    const std::string name = isFile ? "big.bin" : "tree";
    const TransferJob job =
        isFile ? downloadJob(destination, "/srv/big.bin", name, RemoteEntryKind::file, servedFileVersion())
               : downloadJob(destination, "/srv/tree", name, RemoteEntryKind::directory);
    // Both runs get the same renames mode; the child needs it to reach linkMade or
    // placeholderMade, the resume to finish the move in the same two steps.
    ASSERT_EQ(crashChild(job, crash.point, crash.renames), crashedCode)
        << "the child did not reach " << crash.point.name;

    const DownloadResult result = resume(job, crash.renames);

    EXPECT_EQ(result.destination.absoluteString(),
              URL::fileURL((destination / name).string()).absoluteString());
    // The staging folder follows from the job's id and the destination, so the test can find the
    // one the child used without being told its name.
    const std::string staging =
        DownloadWorkArea::stagingFolder(job.id, folderURL(destination)).lastPathComponent();
    std::vector<std::string> names = namesIn(destination);
    std::sort(names.begin(), names.end());
    // Comparing the whole listing catches leftovers under names the test does not foresee. The
    // staging folder comes first because its name starts with a dot, which sorts before letters.
    EXPECT_EQ(names, (std::vector<std::string>{staging, name})) << "no placeholder, second link or variant";
    EXPECT_EQ(namesIn(destination / staging), std::vector<std::string>{"manifest.json"})
        << "nothing left of the probes or of items moved aside";
    if (isFile) {
        expectPublishedFile(destination / name);
        // A listing shows names only in the folders looked at; the link count also reveals a
        // second name elsewhere.
        EXPECT_EQ(fs::hard_link_count(destination / name), 1u) << "the file has no other name";
    } else {
        expectPublishedFolder(destination / name);
    }
}

// The fallback never replaces what holds a name: the seeded items (among them an empty folder at the
// folder's temporary name) stay, and the downloads take the next variants.
TEST(RefusedRenames, MovesTakeTheNextFreeNameAndReplaceNothing) {
    for (const ExclusiveRenames renames :
         {ExclusiveRenames::refused, ExclusiveRenames::refusedWithoutLinks}) {
        // Marks failures with the mode, as both passes run the same assertions.
        SCOPED_TRACE(renames == ExclusiveRenames::refused ? "links" : "no links");
        TemporaryDirectory directory;
        const fs::path destination = directory / "Downloads";
        fs::create_directory(destination);
        seedTakenNames(destination);
        auto server = std::make_shared<FakeRemoteServer>();
        serveSource(*server);
        DownloadWorkerSettings settings;
        settings.exclusiveRenames = renames;
        const DownloadWorker worker(server->connector(), settings);
        const auto ignore = [](const DownloadProgress&) {
        };

        const DownloadResult file = worker.run(
            downloadJob(destination, "/srv/big.bin", "big.bin", RemoteEntryKind::file, servedFileVersion()),
            ConnectionProfile(), ignore);
        const DownloadResult folder =
            worker.run(downloadJob(destination, "/srv/tree", "tree", RemoteEntryKind::directory),
                       ConnectionProfile(), ignore);

        EXPECT_EQ(pathOf(file.destination), destination / "big (2).bin");
        EXPECT_EQ(pathOf(folder.destination), destination / "tree (2)");
        expectPublishedFile(destination / "big (2).bin");
        // The link made for the move must be gone under the old name, or the count would be 2.
        EXPECT_EQ(fs::hard_link_count(destination / "big (2).bin"), 1u);
        expectPublishedFolder(destination / "tree (2)");
        expectTakenNamesUntouched(destination);
    }
}

// The test framework needs unique names made of letters, digits and underscores, which is why the
// entries spell out file, folder or unlinkedFile even where the step is the same.
INSTANTIATE_TEST_SUITE_P(Steps, RefusedRenameCrashTests, ::testing::ValuesIn(refusedRenameCrashes),
                         [](const auto& info) { return std::string(info.param.point.name); });

// An attempt stopped after its first chunk; the user then deleted the partial item and saved a file of their
// own under its name, which took its freed inode (the manifest is rewritten to name it, as the file system
// would). Where nothing proves the item the download's own (a file system without generations or birth
// times, or an identity recorded before either was kept), the resume must leave it exactly as it is and
// download into a new temporary item beside it.
TEST(DownloadResumeTests, AnUnprovenItemAtTheTemporaryNameIsLeftAloneAndTheDownloadCompletesBesideIt) {
    struct Case {
        const char* name;
        std::shared_ptr<const IdentityAttributes> attributes; // the file system's when null
    };
    // The first case hides the proof from both runs; the second leaves the file system's
    // attributes in place, so there the proof is missing only from the record rewritten below.
    const Case cases[] = {
        {"no birth time or generation on the file system",
         std::make_shared<HidingIdentityAttributes>(true, true)},
        {"an identity recorded before birth times were kept", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        const fs::path destination = directory / "Downloads";
        fs::create_directory(destination);
        const TransferJob job =
            downloadJob(destination, "/srv/big.bin", "big.bin", RemoteEntryKind::file, servedFileVersion());
        const fs::path partial = destination / "big.bin.partial";
        {
            // The inner block ends this work area before the item is swapped and the record
            // rewritten, as if the attempt were over.
            DownloadWorkArea work =
                DownloadWorkArea::prepare(job, folderURL(destination), {}, nullptr, c.attributes);
            ASSERT_EQ(pathOf(work.payloadURL()), partial);
            const Bytes firstChunk = patternBytes(MiB);
            // The stream is a temporary, closed at the end of this statement, so the megabyte is
            // in the file before the manifest claims it.
            std::ofstream(partial, std::ios::binary)
                .write(reinterpret_cast<const char*>(firstChunk.data()), static_cast<std::streamsize>(MiB));
            // This claim is the temptation: a resume that trusted the item by name and inode would
            // go on writing at offset 1 MiB in what is now the user's 16-byte file.
            work.manifest().entries[0].durableBytes = MiB;
            work.save();
        }
        fs::remove(partial);
        writeFileAtomically(partial, "the user's notes");
        // Leaves the access time alone and sets a fixed modification time, so that any later write
        // to the item shows even if its content and size end up the same.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123'456'789}};
        ASSERT_EQ(::utimensat(AT_FDCWD, partial.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        const LocalIdentity taken = LocalIdentity::of(URL::fileURL(partial.string()));
        const fs::path staging = pathOf(DownloadWorkArea::stagingFolder(job.id, folderURL(destination)));
        DownloadManifest manifest = newestRecord(staging).value();
        // Device and inode match the user's file exactly, while the two fields that could tell it
        // from the download's own item are empty. Only their absence can make the resume refuse
        // it.
        manifest.entries[0].identity = LocalIdentity{taken.device, taken.inode, std::nullopt, std::nullopt};
        replaceRecord(staging, manifest);
        // Taken after the time was set, without following a link, so it describes the item itself
        // as the resume will find it.
        struct stat before {};
        ASSERT_EQ(::lstat(partial.c_str(), &before), 0);

        auto server = std::make_shared<FakeRemoteServer>();
        serveSource(*server);
        DownloadWorkerSettings settings;
        settings.identityAttributes = c.attributes;
        const DownloadResult result = DownloadWorker(server->connector(), settings)
                                          .run(job, ConnectionProfile(), [](const DownloadProgress&) {});

        EXPECT_EQ(pathOf(result.destination), destination / "big.bin");
        expectPublishedFile(destination / "big.bin");
        EXPECT_EQ(fileText(partial), "the user's notes");
        struct stat after {};
        ASSERT_EQ(::lstat(partial.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, 1'600'000'000);
        EXPECT_EQ(after.st_mtim.tv_nsec, 123'456'789);
        // The name "big.bin.partial" is still the user's, so the next variant is recorded.
        EXPECT_EQ(newestRecord(staging).value().temporaryName, "big.bin (2).partial")
            << "the download took the first free temporary name beside the user's item";
        const std::vector<std::string> names = namesIn(destination);
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string& name) { return !name.starts_with(".quillmere-"); }),
                  2)
            << "the download and the user's item, nothing else";
    }
}

// Where no identity proves an item, what the preparation recorded of it does: the worker's attempt continues
// in the partial item that the preparation at enqueue made, and in the items made as folders are listed.
TEST(DownloadResumeTests, WithoutBirthTimesOrGenerationsADownloadGoesOnInTheItemsItsRunMade) {
    struct Case {
        const char* remotePath;
        const char* name;
        RemoteEntryKind kind;
        // Empty for the folder, whose job carries no version.
        std::optional<RemoteFileVersion> version;
    };
    const Case cases[] = {
        {"/srv/big.bin", "big.bin", RemoteEntryKind::file, servedFileVersion()},
        {"/srv/tree", "tree", RemoteEntryKind::directory, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        const fs::path destination = directory / "Downloads";
        fs::create_directory(destination);
        const TransferJob job = downloadJob(destination, c.remotePath, c.name, c.kind, c.version);
        const auto blind = std::make_shared<HidingIdentityAttributes>(true, true);
        // The returned work area is dropped at once, so the worker can learn of the prepared item
        // only from what is on disk.
        DownloadWorkArea::prepare(job, folderURL(destination), {}, nullptr, blind);

        auto server = std::make_shared<FakeRemoteServer>();
        serveSource(*server);
        DownloadWorkerSettings settings;
        settings.identityAttributes = blind;
        const DownloadResult result = DownloadWorker(server->connector(), settings)
                                          .run(job, ConnectionProfile(), [](const DownloadProgress&) {});

        EXPECT_EQ(pathOf(result.destination), destination / c.name);
        if (c.kind == RemoteEntryKind::file) {
            expectPublishedFile(destination / c.name);
        } else {
            expectPublishedFolder(destination / c.name);
        }
        const fs::path staging = pathOf(DownloadWorkArea::stagingFolder(job.id, folderURL(destination)));
        // The unnumbered temporary name shows that the worker stayed in the prepared item; had it
        // distrusted that item, it would have moved on to a "(2)" name, as in the test above.
        EXPECT_EQ(decodeManifest(fileText(staging / "manifest.json")).temporaryName,
                  std::string(c.name) + ".partial");
        EXPECT_EQ(namesIn(destination), (std::vector<std::string>{staging.filename().string(), c.name}));
    }
}

// Both tests of the suite run at all eight points, which gives sixteen tests.
INSTANTIATE_TEST_SUITE_P(Steps, DownloadCrashTests, ::testing::ValuesIn(crashPoints),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Steps, DownloadFolderCrashTests, ::testing::ValuesIn(folderCrashPoints),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quillmere
