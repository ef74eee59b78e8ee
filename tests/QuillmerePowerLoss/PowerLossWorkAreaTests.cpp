#include "PowerLossChecks.h"
#include "QuillmereCore/Crypto.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadTestSupport.h"
#include "support/HidingIdentityAttributes.h"
#include "support/PowerLossFileSystem.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

// A folder job's partial folder in a folder whose changes a power loss may undo.
class PowerLossWorkArea : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    const fs::path destination = fs::canonical(directory.path()) / "Downloads";
    const TransferJob job = [this] {
        fs::create_directory(destination);
        return downloadJob(destination, "/srv/photos", "photos", RemoteEntryKind::directory);
    }();
    PowerLossFileSystem files{{destination}, directory / "morgue"};
};

// Items made in the partial folder just before a failed sync of it may have lost their names, whatever later
// syncs of the folder do: they are made again, by the next preparation, before they are recorded. The work
// area that met the failure records nothing more: none of its later syncs can cover what it did before it.
TEST_F(PowerLossWorkArea, ItemsWhoseFolderSyncFailedAreMadeAgainBeforeTheyAreRecorded) {
    std::optional<DownloadWorkArea> work = DownloadWorkArea::prepare(job, folderURL(destination));
    work->mergeListing({listed("a.txt", "/srv/photos/a.txt", RemoteEntryKind::file, 3),
                        listed("sub", "/srv/photos/sub", RemoteEntryKind::directory)},
                       0);
    work->save();
    files.failSync(1); // the partial folder's, right after the first item is made in it
    EXPECT_THROW(work->materializeEntry(1), std::system_error);
    for (const std::size_t index : {2, 1}) {
        EXPECT_THROW(work->materializeEntry(index), std::system_error) << "a sync covered " << index;
    }
    work.reset();
    work = DownloadWorkArea::prepare(job, folderURL(destination));

    files.losePower();

    const DownloadManifest stored = storedManifest(*work);
    ASSERT_EQ(stored.entries.size(), 3u);
    for (const std::size_t index : {1, 2}) {
        const fs::path item = destination / "photos.partial" / stored.entries[index].localComponents.back();
        ASSERT_TRUE(stored.entries[index].identity) << item;
        ASSERT_TRUE(fs::exists(fs::symlink_status(item))) << item << " is recorded, yet lost";
        EXPECT_EQ(stored.entries[index].identity, LocalIdentity::of(URL::fileURL(item.string())));
    }
    EXPECT_EQ(files.faults(), std::vector<std::string>{});
}

// A batch of files cut short when one of them cannot be made (a full disk, an I/O error; here another hand
// makes a folder at the file's announced name just before the file is made there): the files made before it
// were not covered by any sync yet. Whatever saves
// the manifest next records none of them, so that after a power loss the next start finds every recorded
// item and makes the others again.
TEST_F(PowerLossWorkArea, ABatchCutShortRecordsNothingItsSyncDidNotCover) {
    std::optional<DownloadWorkArea> work =
        DownloadWorkArea::prepare(job, folderURL(destination), {}, nullptr, nullptr,
                                  ExclusiveRenames::whereSupported, DownloadWorkArea::NewFiles::whenCopied);
    work->mergeListing({listed("a.txt", "/srv/photos/a.txt", RemoteEntryKind::file, 3),
                        listed("b.txt", "/srv/photos/b.txt", RemoteEntryKind::file, 3)},
                       0);
    work->save();
    const fs::path blocking = destination / "photos.partial" / "b.txt";
    bool blocked = false;
    files.onOperation([&](const FileOperation& operation) {
        if (!blocked && operation.kind == FileOperation::Kind::create &&
            fs::path(operation.path).filename() == blocking.filename()) {
            blocked = true;
            fs::create_directory(blocking);
        }
    });
    EXPECT_ANY_THROW(work->materializeFiles({1, 2}));
    ASSERT_TRUE(blocked) << "the file's name was never taken";
    files.onOperation({});
    work->save(); // as the attempt's failure path saves what it has
    work.reset();

    files.losePower();

    fs::remove_all(blocking);
    const DownloadManifest stored = decodeManifest(
        fileText(destination / (".quillmere-" + job.id.uuidString() + ".download") / "manifest.json"));
    for (const DownloadManifest::Entry& entry : stored.entries) {
        if (entry.identity && !entry.localComponents.empty()) {
            EXPECT_TRUE(fs::exists(destination / "photos.partial" / entry.localComponents.back()))
                << entry.localComponents.back() << " is recorded, yet lost";
        }
    }
    work = DownloadWorkArea::prepare(job, folderURL(destination));
    for (const DownloadManifest::Entry& entry : work->manifest().entries) {
        EXPECT_TRUE(entry.identity) << entry.remotePath;
    }
    EXPECT_EQ(files.faults(), std::vector<std::string>{});
}

// A file of the partial folder changed by another hand is set aside at the next start: its entry takes a free
// name, announced before the item is made there. A power loss right after finds every recorded item, the
// changed one as it was, and the start after it goes on with the entry under its new name.
TEST_F(PowerLossWorkArea, AnEntrySetAsideBesideAChangedFileSurvivesAPowerLoss) {
    const auto blind = std::make_shared<HidingIdentityAttributes>(true, true);
    const auto prepareLater = [&] {
        return DownloadWorkArea::prepare(job, folderURL(destination), {}, nullptr, blind);
    };
    const fs::path partial = destination / "photos.partial";
    {
        DownloadWorkArea work = prepareLater();
        work.addListing({listed("a.txt", "/srv/photos/a.txt", RemoteEntryKind::file, 3),
                         listed("b.txt", "/srv/photos/b.txt", RemoteEntryKind::file, 3)},
                        0);
        for (const std::size_t index : {1, 2}) {
            writeFileAtomically(pathOf(work.localURL(index)), "abc");
            work.manifest().entries[index].durableBytes = 3;
            work.manifest().entries[index].durableSample = sha256(std::string("abc"));
            work.manifest().entries[index].complete = true;
        }
        work.save();
    }
    writeFileAtomically(partial / "b.txt", "ab");
    prepareLater();

    files.losePower();

    const DownloadManifest stored = decodeManifest(
        fileText(destination / (".quillmere-" + job.id.uuidString() + ".download") / "manifest.json"));
    for (const DownloadManifest::Entry& entry : stored.entries) {
        if (entry.identity && !entry.localComponents.empty()) {
            EXPECT_TRUE(fs::exists(partial / entry.localComponents.back()))
                << entry.localComponents.back() << " is recorded, yet lost";
        }
    }
    EXPECT_EQ(fileText(partial / "b.txt"), "ab");
    const DownloadWorkArea after = prepareLater();
    EXPECT_FALSE(after.unprovenItem());
    EXPECT_EQ(after.manifest().entries[2].localComponents, std::vector<std::string>{"b (2).txt"});
    EXPECT_TRUE(after.manifest().entries[1].complete) << "a proven file is fetched again";
    EXPECT_EQ(fileText(partial / "b.txt"), "ab");
    EXPECT_EQ(files.faults(), std::vector<std::string>{});
}

// Staging folders prepared at once, sharing the syncs of their file system as a selection's preparations do
// when it is queued. Whichever of those syncs the power goes before, each job is left with nothing, or with
// its partial item under its first name and a manifest that names it: the next preparation of each goes on
// with that item, and nothing of the engine's is left beside the jobs' own. Once they have all returned,
// what they made is durable.
TEST(PowerLossSharedPreparations, EveryJobFindsItsPartialItemOrNoneWhereverThePowerGoes) {
    using namespace powercuts;
    constexpr std::size_t jobCount = 4;
    bool reachedTheEnd = false;
    for (std::uint64_t cutAtSync = 1; !reachedTheEnd; ++cutAtSync) {
        SCOPED_TRACE("power lost before sync " + std::to_string(cutAtSync));
        ASSERT_LT(cutAtSync, 4 * jobCount) << "the preparations made more syncs than three each";
        TemporaryDirectory directory;
        const fs::path root = fs::canonical(directory.path());
        const fs::path destination = root / "Downloads";
        fs::create_directory(destination);
        std::vector<TransferJob> jobs;
        for (std::size_t index = 0; index < jobCount; ++index) {
            jobs.push_back(downloadJob(destination, "/srv/f" + std::to_string(index) + ".bin",
                                       "f" + std::to_string(index) + ".bin", RemoteEntryKind::file));
        }
        const int ending = runInChild([&] {
            PowerLossFileSystem files({destination}, root / "morgue");
            std::atomic<std::uint64_t> syncs = 0;
            files.onOperation([&](const FileOperation& operation) {
                if ((operation.kind == FileOperation::Kind::sync ||
                     operation.kind == FileOperation::Kind::syncFileSystem) &&
                    ++syncs == cutAtSync) {
                    files.cut(cutCode);
                }
            });
            const auto shared = std::make_shared<FolderSyncs>()->sharingFileSystem();
            std::vector<std::thread> lanes;
            std::atomic<bool> failed = false;
            for (const TransferJob& job : jobs) {
                lanes.emplace_back([&, job] {
                    try {
                        DownloadWorkArea::prepare(job, folderURL(destination), {}, shared);
                    } catch (const std::exception& error) {
                        std::cerr << "preparing failed: " << error.what() << "\n";
                        failed = true;
                    }
                });
            }
            for (std::thread& lane : lanes) {
                lane.join();
            }
            if (failed) {
                ::_exit(failedCode);
            }
            // Every preparation has returned: the power goes now.
            files.cut(notReachedCode);
        });
        reachedTheEnd = ending == notReachedCode;
        ASSERT_TRUE(reachedTheEnd || ending == cutCode) << childEnding(ending);
        if (reachedTheEnd) {
            // What a preparation made is durable once it returned: the partial item, and the manifest that
            // names it.
            for (const TransferJob& job : jobs) {
                const std::string partial = job.destination.preferredFileName + ".partial";
                EXPECT_TRUE(fs::is_regular_file(destination / partial))
                    << partial << describeFolder(destination);
                const fs::path staging =
                    DownloadWorkArea::stagingFolder(job.id, folderURL(destination)).path();
                EXPECT_EQ(decodeManifest(fileText(staging / "manifest.json")).temporaryName, partial);
            }
        }

        std::vector<std::string> expected;
        for (const TransferJob& job : jobs) {
            const std::optional<DownloadWorkArea> work =
                DownloadWorkArea::prepare(job, folderURL(destination));
            EXPECT_FALSE(work->unprovenItem()) << job.remotePath << describeFolder(destination);
            EXPECT_EQ(work->manifest().temporaryName, job.destination.preferredFileName + ".partial");
            expected.push_back(job.destination.preferredFileName + ".partial");
            expected.push_back(
                DownloadWorkArea::stagingFolder(job.id, folderURL(destination)).lastPathComponent());
        }
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(destination)) {
            names.push_back(item.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected) << describeFolder(destination);
    }
}

} // namespace
} // namespace quillmere::testing
