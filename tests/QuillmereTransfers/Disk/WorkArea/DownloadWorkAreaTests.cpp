#include "DownloadTestSupport.h"
#include "QuillmereTransfers/Disk/DestinationPublicationError.h"
#include "QuillmereTransfers/Disk/ItemOwnership.h"
#include "QuillmereTransfers/Disk/WorkArea/CompletedStaging.h"
#include "QuillmereTransfers/Disk/WorkArea/StagingFolder.h"
#include "QuillmereTransfers/Disk/WorkArea/StagingFolderCleanup.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "support/HidingIdentityAttributes.h"
#include "support/LogRecorder.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;
constexpr auto remove = StagingFolderCleanup::PartialItem::remove;

struct SimulatedCrash {};

// Lowers the limit of open descriptors to those open now and `more`, until it goes.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t more) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(std::distance(fs::directory_iterator("/proc/self/fd"),
                                                             fs::directory_iterator())) +
                           more;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

// Stops the operation right after `step` is on disk, as a crash would (the process goes on).
StagingObserver crashAt(StagingStep step) {
    return [step](StagingStep reached) {
        if (reached == step) {
            throw SimulatedCrash{};
        }
    };
}

class DownloadWorkAreaTests : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    fs::path destination = directory / "Downloads";
    StagingFolderCleanup cleanup;

    void SetUp() override { fs::create_directory(destination); }

    TransferJob fileJob(std::string name = "report.pdf") {
        return downloadJob(destination, "/srv/report.pdf", std::move(name), RemoteEntryKind::file,
                           RemoteFileVersion{10, Date{700000000}});
    }
    TransferJob folderJob(std::string name = "photos") {
        return downloadJob(destination, "/srv/photos", std::move(name), RemoteEntryKind::directory);
    }
    DownloadWorkArea prepare(const TransferJob& job, StagingObserver observer = {}) {
        return DownloadWorkArea::prepare(job, folderURL(destination), std::move(observer));
    }
    fs::path stagingPath(const TransferJob& job) {
        return pathOf(DownloadWorkArea::stagingFolder(job.id, folderURL(destination)));
    }
    // Removes the manifest's unpublished partial item, as a removal of its job does.
    ItemOwnership::Outcome removePartialItem(const DownloadManifest& manifest) {
        if (manifest.publishedDestination || !manifest.temporaryName) {
            return ItemOwnership::Outcome::absent;
        }
        const LocalFolder folder = LocalFolder::open(destination.string());
        const LocalFolder staging = folder.openFolder(
            DownloadWorkArea::stagingFolder(manifest.jobID, folderURL(destination)).lastPathComponent());
        return ItemOwnership(manifest.jobID, nullptr, folder)
            .removePayload(manifest, folder, *manifest.temporaryName, staging, ItemOwnership::Place::visible);
    }
    // Marks the prepared file complete and empty and publishes it as "report.pdf".
    URL publishEmptyFile(DownloadWorkArea& work) {
        work.manifest().entries[0].complete = true;
        work.manifest().entries[0].version = RemoteFileVersion{0, std::nullopt};
        return work.publish("report.pdf").value();
    }
};

TEST_F(DownloadWorkAreaTests, StagingFolderNamesCarryTheJobIdentifier) {
    const UUID id = *UUID::parse("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
    struct Case {
        std::string name;
        std::optional<UUID> expected;
    };
    const Case cases[] = {
        {".quillmere-0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9.download", id},
        {".quillmore-0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9.download", id},
        {".quillmere-0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9", std::nullopt},
        {".quillmere-0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E.download", std::nullopt},
        {".quillmere-.download", std::nullopt},
        {"quillmere-0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9.download", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DownloadWorkArea::stagingJobID(c.name), c.expected) << c.name;
    }
    EXPECT_EQ(DownloadWorkArea::stagingFolder(id, folderURL(destination)).lastPathComponent(),
              ".quillmere-0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9.download");
}

TEST_F(DownloadWorkAreaTests, PreparingMovesThePayloadIntoTheDestinationUnderAPartialName) {
    const TransferJob job = fileJob();
    DownloadWorkArea work = prepare(job);

    const fs::path staging = stagingPath(job);
    EXPECT_EQ(namesIn(destination),
              (std::vector<std::string>{staging.filename().string(), "report.pdf.partial"}));
    // Beside the manifest, the slot its next save writes into.
    EXPECT_EQ(namesIn(staging), (std::vector<std::string>{"manifest.json", "manifest.json.tmp"}));
    EXPECT_EQ(fs::status(staging).permissions(), fs::perms::owner_all);
    EXPECT_EQ(work.payloadURL(), URL::fileURL((destination / "report.pdf.partial").string()));

    const DownloadManifest manifest = storedManifest(work);
    EXPECT_EQ(manifest.temporaryName, "report.pdf.partial");
    EXPECT_EQ(manifest.jobID, job.id);
    ASSERT_EQ(manifest.entries.size(), 1u);
    EXPECT_EQ(manifest.entries[0].version, job.remoteVersion);
    EXPECT_EQ(manifest.entries[0].identity, LocalIdentity::of(work.payloadURL()));
    EXPECT_EQ(fs::file_size(destination / "report.pdf.partial"), 0u);

    // Preparing again changes nothing.
    DownloadWorkArea again = prepare(job);
    EXPECT_EQ(again.manifest(), manifest);
    EXPECT_EQ(namesIn(destination).size(), 2u);
}

TEST_F(DownloadWorkAreaTests, TemporaryNamesAreVisibleAndFitTheNameLimit) {
    std::string threeHundredBytes;
    for (int i = 0; i < 100; ++i) {
        threeHundredBytes += "\xE6\x97\xA5"; // 日
    }
    struct Case {
        std::string preferred;
        std::string expected;
    };
    const Case cases[] = {
        {"....", "Download.partial"},
        {".profile", "profile.partial"},
    };
    for (const Case& c : cases) {
        const DownloadWorkArea work = prepare(fileJob(c.preferred));
        EXPECT_EQ(work.manifest().temporaryName, c.expected) << c.preferred;
        EXPECT_TRUE(fs::exists(destination / c.expected));
    }

    // Cut to whole characters within 240 bytes, so that ".partial" fits.
    const DownloadWorkArea work = prepare(fileJob(threeHundredBytes));
    const std::string name = work.manifest().temporaryName.value_or("");
    ASSERT_TRUE(name.ends_with(".partial"));
    const std::string base = name.substr(0, name.size() - 8);
    EXPECT_LE(base.size(), 240u);
    EXPECT_GE(base.size(), 234u);
    EXPECT_EQ(base.size() % 3, 0u);
    EXPECT_TRUE(threeHundredBytes.starts_with(base));
    EXPECT_TRUE(fs::exists(destination / name));

    try {
        prepare(fileJob("a/b"));
        ADD_FAILURE();
    } catch (const DestinationPublicationError& error) {
        EXPECT_EQ(error.errorCase(), DestinationPublicationError::Case::invalidFileName);
    }
}

TEST_F(DownloadWorkAreaTests, ATakenPartialNameIsNumberedAndTheExistingItemIsUntouched) {
    writeFileAtomically(destination / "report.pdf.partial", "someone else's");
    fs::create_directory(destination / "report.pdf (2).partial");
    writeFileAtomically(destination / "report.pdf (2).partial" / "x", "x");

    const DownloadWorkArea work = prepare(fileJob());
    EXPECT_EQ(work.manifest().temporaryName, "report.pdf (3).partial");
    EXPECT_EQ(fileText(destination / "report.pdf.partial"), "someone else's");
    EXPECT_EQ(namesIn(destination / "report.pdf (2).partial"), std::vector<std::string>{"x"});
}

TEST_F(DownloadWorkAreaTests, AnOlderPrefixFolderIsReused) {
    const TransferJob job = fileJob();
    const fs::path older = destination / (".quillmore-" + job.id.uuidString() + ".download");
    fs::create_directory(older);
    const DownloadWorkArea work = prepare(job);
    EXPECT_EQ(pathOf(work.directory()), older);
    EXPECT_FALSE(fs::exists(destination / (".quillmere-" + job.id.uuidString() + ".download")));
    EXPECT_TRUE(fs::exists(older / "manifest.json"));
}

// Without a manifest, a staging folder holds at most an empty payload of this code's (made just before the
// first save) and the manifest's temporary file: those go, and anything else stays as it is. A payload that
// holds anything is no longer one of this code's, and the job stops.
TEST_F(DownloadWorkAreaTests, WithoutManifestOnlyAFolderOfStagingItemsIsEmptied) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& staging)> make;
        bool used;
    };
    const Case cases[] = {
        {"an empty payload folder", [](const fs::path& s) { fs::create_directory(s / "payload"); }, true},
        {"a payload folder with a file in it",
         [](const fs::path& s) {
             fs::create_directory(s / "payload");
             writeFileAtomically(s / "payload" / "old", "mine");
         },
         false},
        {"a note of someone's", [](const fs::path& s) { writeFileAtomically(s / "notes.txt", "mine"); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TransferJob job = folderJob(c.name);
        const fs::path staging = stagingPath(job);
        fs::create_directory(staging);
        writeFileAtomically(staging / "manifest.json.tmp", "{");
        c.make(staging);
        const std::set<std::string> before = [&] {
            std::set<std::string> names;
            for (const auto& item : fs::recursive_directory_iterator(staging)) {
                if (item.path().filename() != "manifest.json.tmp") {
                    names.insert(fs::relative(item.path(), staging).string());
                }
            }
            return names;
        }();
        if (c.used) {
            prepare(job);
            std::vector<std::string> names = namesIn(staging);
            std::erase(names, "notes.txt");
            EXPECT_EQ(names, std::vector<std::string>{"manifest.json"});
            EXPECT_TRUE(fs::is_empty(destination / (std::string(c.name) + ".partial")));
        } else {
            EXPECT_THROW(prepare(job), DownloadError);
        }
        for (const auto& name : before) {
            EXPECT_TRUE(name == "payload" || fs::exists(staging / name)) << name;
        }
        for (const auto& item : fs::recursive_directory_iterator(staging)) {
            const fs::path name = item.path().filename();
            if (item.is_regular_file() && name != "manifest.json.tmp" && name != "manifest.json") {
                EXPECT_EQ(fileText(item.path()), "mine") << "never written into";
            }
        }
    }
}

TEST_F(DownloadWorkAreaTests, AManifestThatDoesNotMatchTheJobIsRefusedAndKept) {
    const TransferJob job = fileJob();
    prepare(job);
    const fs::path staging = stagingPath(job);
    const std::string stored = fileText(staging / "manifest.json");

    TransferJob impostor = fileJob();
    impostor.id = job.id;
    impostor.remotePath = "/srv/other.pdf";
    EXPECT_THROW(prepare(impostor), DownloadError);

    DownloadManifest foreign = decodeManifest(stored);
    foreign.jobID = UUID::random();
    writeFileAtomically(staging / "manifest.json", encodeManifest(foreign));
    EXPECT_THROW(prepare(job), DownloadError);
    EXPECT_TRUE(fs::exists(destination / "report.pdf.partial"));

    writeFileAtomically(staging / "manifest.json", "{\"version\":");
    EXPECT_THROW(prepare(job), JsonDecodingError) << "a damaged manifest is not silently replaced";
}

TEST_F(DownloadWorkAreaTests, ACrashBetweenNamingAndMovingThePayloadIsRecovered) {
    const TransferJob job = folderJob();
    EXPECT_THROW(prepare(job, crashAt(StagingStep::temporaryNameSaved)), SimulatedCrash);
    const fs::path staging = stagingPath(job);
    EXPECT_TRUE(fs::is_directory(staging / "payload"));
    // Meanwhile someone takes the recorded name.
    fs::create_directory(destination / "photos.partial");

    const DownloadWorkArea work = prepare(job);
    EXPECT_EQ(work.manifest().temporaryName, "photos (2).partial");
    EXPECT_FALSE(fs::exists(staging / "payload"));
    EXPECT_EQ(LocalIdentity::of(work.payloadURL()), work.manifest().entries[0].identity);
}

TEST_F(DownloadWorkAreaTests, ACrashAfterThePublicationRenameIsRecordedAsPublished) {
    const TransferJob job = fileJob();
    DownloadWorkArea work = prepare(job);
    work.manifest().entries[0].complete = true;
    work.manifest().entries[0].durableBytes = 0;
    work.manifest().entries[0].version = RemoteFileVersion{0, std::nullopt};
    work.save();

    DownloadWorkArea crashing = prepare(job, crashAt(StagingStep::publicationMoved));
    EXPECT_THROW(crashing.publish("report.pdf"), SimulatedCrash);
    EXPECT_TRUE(fs::exists(destination / "report.pdf"));
    EXPECT_FALSE(storedManifest(crashing).publishedDestination);

    const DownloadWorkArea recovered = prepare(job);
    EXPECT_EQ(recovered.manifest().publishedDestination, URL::fileURL((destination / "report.pdf").string()));
    EXPECT_EQ(storedManifest(recovered).publishedDestination, recovered.manifest().publishedDestination);
}

TEST_F(DownloadWorkAreaTests, APartialItemMovedOrReplacedByTheUserStopsTheJob) {
    const TransferJob job = fileJob();
    prepare(job);
    fs::rename(destination / "report.pdf.partial", destination / "mine.pdf");
    EXPECT_THROW(prepare(job), DownloadError);

    fs::rename(destination / "mine.pdf", destination / "report.pdf.partial");
    EXPECT_NO_THROW(prepare(job));

    // Made while the old one still exists, so that it cannot reuse its inode.
    writeFileAtomically(destination / "report.pdf.partial", "");
    EXPECT_THROW(prepare(job), DownloadError) << "a new file of the same name is another file";
}

// The user swapped a file of their own in under the partial item's name once the download was complete:
// publishing must not move it to the final name.
TEST_F(DownloadWorkAreaTests, AnItemPutAtThePartialNameBeforeThePublicationIsNeitherMovedNorChanged) {
    const TransferJob job = fileJob();
    DownloadWorkArea work = prepare(job);
    fs::rename(destination / "report.pdf.partial", destination / "moved.pdf");
    writeFileAtomically(destination / "report.pdf.partial", "mine");

    EXPECT_THROW(publishEmptyFile(work), DownloadError);

    EXPECT_FALSE(fs::exists(destination / "report.pdf"));
    EXPECT_EQ(readFile(destination / "report.pdf.partial"), "mine");
}

TEST_F(DownloadWorkAreaTests, ALinkSwappedIntoThePartialFolderIsNeverFollowed) {
    const TransferJob job = folderJob();
    DownloadWorkArea work = prepare(job);
    work.addListing({listed("inner", "/srv/photos/inner", RemoteEntryKind::directory),
                     listed("a.txt", "/srv/photos/a.txt", RemoteEntryKind::file, 3)},
                    0);
    work.addListing({listed("b.txt", "/srv/photos/inner/b.txt", RemoteEntryKind::file, 3)}, 2);

    const fs::path outside = directory / "outside";
    fs::create_directory(outside);
    writeFileAtomically(outside / "b.txt", "keep");
    const fs::path partial = destination / "photos.partial";
    fs::rename(partial / "inner", directory / "moved-inner");
    fs::create_directory_symlink(outside, partial / "inner");

    const std::size_t inner = 3;
    ASSERT_EQ(work.manifest().entries[inner].remotePath, "/srv/photos/inner/b.txt");
    EXPECT_THROW(work.openEntryFile(inner), DownloadError);
    EXPECT_THROW(work.materializeEntry(inner), DownloadError);
    {
        // A later start leaves the link as it is and makes the folder anew beside it, never through it.
        const DownloadWorkArea again = prepare(job);
        EXPECT_TRUE(fs::is_symlink(partial / "inner"));
        EXPECT_NE(again.manifest().entries[inner].localComponents,
                  work.manifest().entries[inner].localComponents);
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }

    fs::remove(partial / "a.txt");
    fs::create_symlink(outside / "b.txt", partial / "a.txt");
    EXPECT_THROW(work.openEntryFile(1), DownloadError);
    EXPECT_EQ(fileText(outside / "b.txt"), "keep");
}

TEST_F(DownloadWorkAreaTests, ACompleteFileOfAnotherSizeIsAChange) {
    const TransferJob job = fileJob();
    DownloadWorkArea work = prepare(job);
    // The run's first save leaves its record in the slot, the second makes it the manifest: taken as it is.
    work.manifest().entries[0].complete = true;
    work.save();
    work.manifest().entries[0].durableBytes = 10;
    work.save();
    EXPECT_THROW(prepare(job), DownloadError) << "the file is empty, the manifest says 10 bytes";
    {
        // Same inode, right size.
        FileDescriptor fd(::open((destination / "report.pdf.partial").c_str(), O_WRONLY));
        writeAll(fd.get(), "0123456789", 10);
    }
    EXPECT_NO_THROW(prepare(job));
}

TEST_F(DownloadWorkAreaTests, EmptyItemsLeftBeforeTheirIdentitiesWereSavedAreMadeAgain) {
    const TransferJob job = folderJob();
    {
        DownloadWorkArea work = prepare(job);
        work.mergeListing({listed("sub", "/srv/photos/sub", RemoteEntryKind::directory),
                           listed("a.txt", "/srv/photos/a.txt", RemoteEntryKind::file, 3)},
                          0);
        work.save();
    }
    // What a run that stopped before recording them left behind.
    const fs::path partial = destination / "photos.partial";
    fs::create_directory(partial / "sub");
    writeFileAtomically(partial / "a.txt", "");
    const FileDescriptor leftFile(::open((partial / "a.txt").c_str(), O_RDONLY | O_CLOEXEC));
    const FileDescriptor leftFolder(::open((partial / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    const DownloadWorkArea work = prepare(job);
    const DownloadManifest stored = storedManifest(work);
    EXPECT_EQ(stored.entries[1].identity, LocalIdentity::of(URL::fileURL((partial / "a.txt").string())));
    EXPECT_EQ(stored.entries[2].identity, LocalIdentity::of(URL::fileURL((partial / "sub").string())));
    // A failed sync of the folder may have dropped the names they had: the items are new, not the leftovers.
    for (const FileDescriptor* left : {&leftFile, &leftFolder}) {
        struct stat status {};
        ASSERT_EQ(::fstat(left->get(), &status), 0);
        EXPECT_EQ(status.st_nlink, 0u);
    }

    // Anything that is not an empty item of the right kind is not ours.
    const TransferJob other = folderJob("other");
    {
        DownloadWorkArea work = prepare(other);
        work.mergeListing({listed("a.txt", "/srv/photos/a.txt", RemoteEntryKind::file, 3)}, 0);
        work.save();
    }
    // It stays as it is, and the download's file is made beside it.
    writeFileAtomically(destination / "other.partial" / "a.txt", "data");
    EXPECT_EQ(prepare(other).manifest().entries[1].localComponents, std::vector<std::string>{"a (2).txt"});
    EXPECT_EQ(fileText(destination / "other.partial" / "a.txt"), "data");
    EXPECT_TRUE(fs::is_regular_file(destination / "other.partial" / "a (2).txt"));

    const TransferJob third = folderJob("third");
    {
        DownloadWorkArea work = prepare(third);
        work.mergeListing({listed("a.txt", "/srv/photos/a.txt", RemoteEntryKind::file, 3)}, 0);
        work.save();
    }
    fs::create_directory(destination / "third.partial" / "a.txt");
    EXPECT_EQ(prepare(third).manifest().entries[1].localComponents, std::vector<std::string>{"a (2).txt"});
    EXPECT_TRUE(fs::is_directory(destination / "third.partial" / "a.txt"));
}

TEST_F(DownloadWorkAreaTests, ARestartStartsOverAndDeletesOnlyItsOwnPartialItem) {
    TransferJob job = folderJob();
    DownloadWorkArea work = prepare(job);
    work.addListing({listed("a.txt", "/srv/photos/a.txt", RemoteEntryKind::file, 3)}, 0);
    ASSERT_TRUE(fs::exists(destination / "photos.partial" / "a.txt"));

    job.restartEpoch = 1;
    const DownloadWorkArea restarted = prepare(job);
    EXPECT_EQ(restarted.manifest().restartEpoch, 1u);
    EXPECT_EQ(restarted.manifest().entries.size(), 1u);
    EXPECT_EQ(restarted.manifest().temporaryName, "photos.partial");
    EXPECT_TRUE(fs::is_empty(destination / "photos.partial")) << "a new, empty partial folder";
}

TEST_F(DownloadWorkAreaTests, RemovingAStagingFolderKeepsWhatIsNotProvablyOurs) {
    const TransferJob job = fileJob();
    const DownloadWorkArea work = prepare(job);
    const fs::path staging = stagingPath(job);

    // Another job's manifest: refused, kept.
    EXPECT_THROW(cleanup.remove(folderURL(staging), UUID::random(), remove), DownloadError);
    EXPECT_TRUE(fs::exists(staging / "manifest.json"));

    // A manifest that cannot be read for a passing reason: the error, folder kept.
    fs::rename(staging / "manifest.json", directory / "saved.json");
    fs::create_directory(staging / "manifest.json");
    EXPECT_THROW(cleanup.remove(folderURL(staging), job.id, remove), std::system_error);
    EXPECT_TRUE(fs::exists(staging));
    fs::remove(staging / "manifest.json");

    // Missing manifest with an item of someone else's: kept.
    writeFileAtomically(staging / "notes.txt", "x");
    EXPECT_THROW(cleanup.remove(folderURL(staging), job.id, remove), DownloadError);
    EXPECT_TRUE(fs::exists(staging / "notes.txt"));
    fs::remove(staging / "notes.txt");

    // Damaged manifest, nothing else: removed; the partial item is left since no record names it.
    writeFileAtomically(staging / "manifest.json", "not json");
    cleanup.remove(folderURL(staging), job.id, remove);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(destination / "report.pdf.partial"));

    EXPECT_NO_THROW(cleanup.remove(folderURL(staging), job.id, remove)) << "nothing there";
}

TEST_F(DownloadWorkAreaTests, DiscardRemovesTheStagingFolderAndItsOwnPartialItemOnly) {
    const TransferJob job = fileJob();
    prepare(job);
    cleanup.discard(job, remove);
    EXPECT_TRUE(namesIn(destination).empty());

    const TransferJob replaced = fileJob("other.pdf");
    prepare(replaced);
    writeFileAtomically(destination / "other.pdf.partial", "not the job's");
    cleanup.discard(replaced, remove);
    EXPECT_EQ(namesIn(destination), std::vector<std::string>{"other.pdf.partial"});
}

TEST_F(DownloadWorkAreaTests, ThePublishedItemIsNeverDeleted) {
    const TransferJob job = fileJob();
    DownloadWorkArea work = prepare(job);
    const URL published = publishEmptyFile(work);
    // A later item takes the old temporary name.
    writeFileAtomically(destination / "report.pdf.partial", "");

    DownloadManifest manifest = work.manifest();
    removePartialItem(manifest);
    manifest.publishedDestination.reset();
    removePartialItem(manifest);
    EXPECT_TRUE(fs::exists(pathOf(published)));
    EXPECT_TRUE(fs::exists(destination / "report.pdf.partial")) << "another identity";

    cleanup.discard(job, remove);
    EXPECT_TRUE(fs::exists(pathOf(published)));
}

// An attempt failed; the user deleted the partial item and saved a file of their own under the download's
// final name, which took the payload's freed inode (the manifest is rewritten to name it, as the file
// system hands freed inodes out again). A manifest of an attempt that planned its publication at its start
// names that file as the planned destination. The download must not take the user's file for its result.
TEST_F(DownloadWorkAreaTests, AnItemThatTookThePayloadsInodeAtTheFinalNameIsNotTakenForTheDownload) {
    struct Case {
        const char* name;
        bool complete;      // the manifest counts every byte, and the user's file has the recorded size
        bool birthRecorded; // the identity carries a birth time (another one than the user's file's)
    };
    const Case cases[] = {
        {"an unfinished download, identity without birth time", false, false},
        {"a finished download of the same size, another birth time", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TransferJob job = fileJob();
        const fs::path usersFile = destination / "report.pdf";
        {
            DownloadWorkArea work = prepare(job);
            work.manifest().entries[0].durableBytes = c.complete ? 10 : 4;
            work.manifest().entries[0].complete = c.complete;
            work.save();
        }
        fs::remove(destination / "report.pdf.partial");
        const std::string usersText = c.complete ? "0123456789" : "the user's report";
        writeFileAtomically(usersFile, usersText);
        const LocalIdentity taken = LocalIdentity::of(URL::fileURL(usersFile.string()));
        DownloadManifest manifest = decodeManifest(readFile(stagingPath(job) / "manifest.json"));
        manifest.plannedDestination = URL::fileURL(usersFile.string());
        manifest.entries[0].identity =
            LocalIdentity{taken.device, taken.inode,
                          c.birthRecorded ? std::optional(taken.birthTime.value() - 1'000'000) : std::nullopt,
                          std::nullopt};
        writeFileAtomically(stagingPath(job) / "manifest.json", encodeManifest(manifest));

        EXPECT_THROW(prepare(job), DownloadError) << "the partial item is gone";
        EXPECT_EQ(readFile(usersFile), usersText);
        EXPECT_FALSE(decodeManifest(readFile(stagingPath(job) / "manifest.json")).publishedDestination);
        fs::remove(usersFile);
        fs::remove_all(stagingPath(job));
    }
}

// A removal or restart deletes the job's partial item only when it is certainly the job's: an item that
// took its name and its freed inode stays.
TEST_F(DownloadWorkAreaTests, ARemovalKeepsAnItemThatOnlyTookThePartialItemsInode) {
    const TransferJob job = fileJob();
    prepare(job);
    const fs::path partial = destination / "report.pdf.partial";
    fs::remove(partial);
    writeFileAtomically(partial, "someone else's");
    const LocalIdentity taken = LocalIdentity::of(URL::fileURL(partial.string()));
    for (const std::optional<std::int64_t> birth :
         {std::optional(taken.birthTime.value() + 1), std::optional<std::int64_t>()}) {
        DownloadManifest manifest = decodeManifest(readFile(stagingPath(job) / "manifest.json"));
        manifest.entries[0].identity = LocalIdentity{taken.device, taken.inode, birth, std::nullopt};
        writeFileAtomically(stagingPath(job) / "manifest.json", encodeManifest(manifest));
        removePartialItem(manifest);
        EXPECT_EQ(readFile(partial), "someone else's");
    }
    cleanup.discard(job, remove);
    EXPECT_EQ(namesIn(destination), std::vector<std::string>{"report.pdf.partial"});
}

TEST_F(DownloadWorkAreaTests, APublicationOnlyPlannedOnDiskStillKeepsThePublishedItem) {
    const TransferJob job = fileJob();
    DownloadWorkArea work = prepare(job);
    const URL published = publishEmptyFile(work);
    // What a crash right after the move leaves on disk: the plan, which the publication adds nothing to.
    const DownloadManifest stored = storedManifest(work);
    ASSERT_FALSE(stored.publishedDestination);
    ASSERT_EQ(stored.plannedDestination, published);
    // The old temporary name still leads to the published item, as a move by link leaves it when a crash
    // comes before its old name is removed: that name goes, and nothing of the item.
    fs::create_hard_link(pathOf(published), destination / "report.pdf.partial");
    removePartialItem(stored);
    EXPECT_FALSE(fs::exists(destination / "report.pdf.partial"));
    EXPECT_EQ(fs::hard_link_count(pathOf(published)), 1u);

    fs::create_hard_link(pathOf(published), destination / "report.pdf.partial");
    EXPECT_EQ(prepare(job).manifest().publishedDestination, published) << "a later preparation agrees";
    EXPECT_FALSE(fs::exists(destination / "report.pdf.partial"));

    cleanup.discard(job, remove);
    EXPECT_TRUE(fs::exists(pathOf(published)));
}

// A placeholder announced by a move that a crash cut short goes at the next preparation or removal while it
// is empty; anything else at its name stays, and so does a payload that the move put there.
TEST_F(DownloadWorkAreaTests, AnAnnouncedPlaceholderGoesOnlyWhileItIsEmpty) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& placeholder, const fs::path& partial)> make;
        bool removed;
    };
    const Case cases[] = {
        {"an empty folder", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, true},
        {"an empty file", [](const fs::path& p, const fs::path&) { writeFileAtomically(p, ""); }, true},
        {"a folder someone filled",
         [](const fs::path& p, const fs::path&) {
             fs::create_directory(p);
             writeFileAtomically(p / "theirs", "theirs");
         },
         false},
        {"a file someone wrote", [](const fs::path& p, const fs::path&) { writeFileAtomically(p, "theirs"); },
         false},
        {"the payload, moved there before the record went",
         [](const fs::path& p, const fs::path& partial) { fs::rename(partial, p); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TransferJob job = folderJob();
        DownloadWorkArea work = prepare(job);
        const fs::path placeholder = destination / "photos";
        c.make(placeholder, destination / "photos.partial");
        const auto contents = [&] {
            return fs::is_directory(placeholder) ? namesIn(placeholder).size() : 0;
        };
        const std::size_t before = contents();
        work.manifest().placeholder = DownloadManifest::Placeholder{"photos"};
        work.save();

        if (fs::exists(destination / "photos.partial")) {
            EXPECT_FALSE(storedManifest(prepare(job)).placeholder);
        } else {
            EXPECT_THROW(prepare(job), DownloadError) << "the partial folder moved";
        }
        EXPECT_EQ(fs::exists(placeholder), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(contents(), before);
            if (fs::is_regular_file(placeholder)) {
                EXPECT_EQ(readFile(placeholder), "theirs");
            }
        }
        cleanup.discard(job, remove);
        EXPECT_FALSE(fs::exists(stagingPath(job)));
        fs::remove_all(placeholder);
        fs::remove_all(destination / "photos.partial");
    }

    // A removal takes an empty placeholder whether or not the payload moved: the payload goes anyway.
    const TransferJob job = folderJob();
    DownloadWorkArea work = prepare(job);
    fs::create_directory(destination / "photos");
    work.manifest().placeholder = DownloadManifest::Placeholder{"photos"};
    work.save();
    cleanup.discard(job, remove);
    EXPECT_TRUE(namesIn(destination).empty());
}

// A user's file with a second link elsewhere has the name a download saves as its temporary name just
// before a crash: the next start finds that it is not the payload, and neither of its names goes.
TEST_F(DownloadWorkAreaTests, AUsersLinkedFileAtTheSavedTemporaryNameSurvivesTheCrash) {
    writeFileAtomically(destination / "report.pdf.partial", "the user's");
    fs::create_hard_link(destination / "report.pdf.partial", directory / "their link");
    const TransferJob job = fileJob();
    EXPECT_THROW(prepare(job, crashAt(StagingStep::temporaryNameSaved)), SimulatedCrash);
    ASSERT_EQ(decodeManifest(readFile(stagingPath(job) / "manifest.json")).temporaryName,
              "report.pdf.partial");

    const DownloadWorkArea work = prepare(job);

    EXPECT_EQ(work.manifest().temporaryName, "report.pdf (2).partial");
    EXPECT_EQ(readFile(destination / "report.pdf.partial"), "the user's");
    EXPECT_EQ(fs::hard_link_count(destination / "report.pdf.partial"), 2u);
}

// What a user puts in a download's folders stays through every clean-up and out of the published folder:
// only the items the manifest records and proves go, and the folders that hold anything else stay with it,
// which the log says. Empty items at names
// that the engine might use for its own items in a staging folder (the plain names older builds used) are
// the user's as much as a note.
TEST_F(DownloadWorkAreaTests, AUsersItemsInsideTheDownloadsFoldersSurviveEveryCleanUp) {
    enum class Operation { remove, restart, completion, sweep };
    const std::pair<Operation, const char*> operations[] = {{Operation::remove, "removed"},
                                                            {Operation::restart, "restarted"},
                                                            {Operation::completion, "completed"},
                                                            {Operation::sweep, "swept"}};
    const std::vector<std::string> usersStagingItems{"notes.txt", "probe", "probe folder", "probe link",
                                                     "removing"};
    for (const auto& [operation, name] : operations) {
        SCOPED_TRACE(name);
        const auto log = LogRecorder::make();
        const StagingFolderCleanup logged(nullptr, nullptr, nullptr, log->logger("downloads"));
        TransferJob job = folderJob(name);
        const fs::path partial = destination / (std::string(name) + ".partial");
        const fs::path staging = stagingPath(job);
        std::optional<DownloadWorkArea::KeptItems> kept;
        {
            DownloadWorkArea work = prepare(job);
            work.addListing({listed("inner", "/srv/photos/inner", RemoteEntryKind::directory),
                             listed("a.txt", "/srv/photos/a.txt", RemoteEntryKind::file, 3)},
                            0);
            work.addListing({listed("b.txt", "/srv/photos/inner/b.txt", RemoteEntryKind::file, 3)}, 2);
            writeFileAtomically(partial / "inner" / "note.txt", "mine");
            writeFileAtomically(staging / "notes.txt", "mine too");
            for (const char* empty : {"probe", "probe link", "removing"}) {
                std::ofstream(staging / empty).flush();
            }
            fs::create_directory(staging / "probe folder");
            if (operation == Operation::completion) {
                for (const char* file : {"a.txt", "inner/b.txt"}) {
                    std::ofstream(partial / file) << "abc"; // into the download's own file
                }
                for (DownloadManifest::Entry& entry : work.manifest().entries) {
                    entry.durableBytes = entry.kind == RemoteEntryKind::file ? 3 : 0;
                    entry.complete = true;
                }
                EXPECT_EQ(work.publish(name), folderURL(destination).appendingPathComponent(name));
                kept = work.keptItems();
            }
        }
        switch (operation) {
        case Operation::remove:
            logged.discard(job, remove);
            break;
        case Operation::restart:
            job.restartEpoch = 1;
            EXPECT_EQ(prepare(job).manifest().temporaryName, std::string(name) + " (2).partial")
                << "starts over beside what stays";
            break;
        case Operation::completion:
            logged.discard(job, StagingFolderCleanup::PartialItem::keep, false);
            break;
        case Operation::sweep:
            logged.remove(folderURL(staging), job.id, StagingFolderCleanup::PartialItem::removeOrKeepRecord);
            break;
        }
        EXPECT_EQ(readFile(staging / "notes.txt"), "mine too");
        for (const char* empty : {"probe", "probe link", "removing"}) {
            EXPECT_TRUE(fs::is_regular_file(staging / empty)) << empty;
        }
        EXPECT_TRUE(fs::is_directory(staging / "probe folder"));
        EXPECT_EQ(readFile(partial / "inner" / "note.txt"), "mine");
        EXPECT_EQ(namesIn(partial), std::vector<std::string>{"inner"});
        EXPECT_EQ(namesIn(partial / "inner"), std::vector<std::string>{"note.txt"});
        if (operation == Operation::completion) {
            EXPECT_EQ(interrupted::contentsBelow(destination / name),
                      (std::map<std::string, std::string>{{"a.txt", "abc"}, {"inner/b.txt", "abc"}}))
                << "the published folder holds the download's items alone";
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->item, std::string(name) + ".partial");
            EXPECT_EQ(kept->count, 2u) << "the folder inner and the note in it";
            EXPECT_EQ(namesIn(staging), usersStagingItems);
            continue;
        }
        if (operation != Operation::restart) {
            EXPECT_EQ(namesIn(staging), usersStagingItems);
            EXPECT_EQ(log->messages(LogLevel::notice, "Partial download kept with items").size(), 1u);
            EXPECT_EQ(log->messages(LogLevel::notice, "Staging folder kept with items").size(), 1u);
        }
    }
}

// A complete file of a folder download that someone replaced with their own before its publication stays
// where they put it; the folder is published by parts without it, and the file is fetched again into the
// published folder before the publication is recorded. Until then, the payload is found there after a crash.
TEST_F(DownloadWorkAreaTests, AFileReplacedBeforePublicationStaysAndIsFetchedAgainIntoThePublishedFolder) {
    const TransferJob job = folderJob();
    const fs::path partial = destination / "photos.partial";
    const fs::path published = destination / "photos";
    DownloadWorkArea work = prepare(job);
    work.addListing({listed("a.txt", "/srv/photos/a.txt", RemoteEntryKind::file, 3),
                     listed("b.txt", "/srv/photos/b.txt", RemoteEntryKind::file, 3)},
                    0);
    const auto download = [&work](std::size_t index) {
        std::ofstream(work.localURL(index).path()) << "abc";
        work.manifest().entries[index].durableBytes = 3;
        work.manifest().entries[index].complete = true;
        work.save();
    };
    download(1);
    download(2);
    fs::remove(partial / "b.txt");
    std::ofstream(partial / "b.txt") << "theirs";

    EXPECT_FALSE(work.publish("photos"));
    EXPECT_FALSE(work.manifest().entries[2].complete);
    EXPECT_EQ(work.payloadURL().path(), published.string());
    EXPECT_EQ(namesIn(published), std::vector<std::string>{"a.txt"});

    work = prepare(job);
    EXPECT_EQ(namesIn(published), (std::vector<std::string>{"a.txt", "b.txt"})) << "made again where it goes";
    download(2);
    EXPECT_EQ(work.publish("photos"), folderURL(destination).appendingPathComponent("photos"));

    EXPECT_EQ(interrupted::contentsBelow(published),
              (std::map<std::string, std::string>{{"a.txt", "abc"}, {"b.txt", "abc"}}));
    EXPECT_EQ(namesIn(partial), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(readFile(partial / "b.txt"), "theirs");
    ASSERT_TRUE(work.keptItems());
    EXPECT_EQ(work.keptItems()->count, 1u);
}

// After a crash in the middle of a publication item by item, the user takes the name: they remove the
// half-filled folder and make one of their own there. Only a folder that is the placeholder announced, as
// far as anything shows (or an empty one), is filled on; into any other nothing moves, and the download
// starts over beside it.
TEST_F(DownloadWorkAreaTests, AUsersFolderAtThePlaceholdersNameIsNeverFilled) {
    struct Case {
        const char* name;
        std::vector<std::string> usersFiles; // what the user's folder at the name holds
        bool filled;
    };
    const Case cases[] = {{"a folder holding the user's files", {"mine.txt"}, false},
                          {"a folder holding a file of a name of the download's", {"b.txt"}, false},
                          {"an empty folder", {}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TransferJob job = folderJob();
        const fs::path partial = destination / "photos.partial";
        const fs::path placeholder = destination / "photos";
        {
            DownloadWorkArea work = prepare(job, crashAt(StagingStep::partMoved));
            work.addListing({listed("a.txt", "/srv/photos/a.txt", RemoteEntryKind::file, 3),
                             listed("b.txt", "/srv/photos/b.txt", RemoteEntryKind::file, 3)},
                            0);
            for (const std::size_t index : {1, 2}) {
                std::ofstream(work.localURL(index).path()) << "abc";
                work.manifest().entries[index].durableBytes = 3;
                work.manifest().entries[index].complete = true;
            }
            work.save();
            // Something of the user's in the partial folder: it moves item by item.
            writeFileAtomically(partial / "note.txt", "the user's note");
            EXPECT_THROW(work.publish("photos"), SimulatedCrash);
        }
        ASSERT_EQ(namesIn(placeholder), std::vector<std::string>{"a.txt"}) << "moved before the crash";
        fs::remove_all(placeholder);
        fs::create_directory(placeholder);
        for (const std::string& file : c.usersFiles) {
            writeFileAtomically(placeholder / file, "the user's");
        }

        DownloadWorkArea work = prepare(job);

        if (c.filled) {
            EXPECT_FALSE(work.unprovenItem());
            EXPECT_EQ(work.payloadURL().path(), placeholder.string());
            EXPECT_EQ(readFile(placeholder / "b.txt"), "abc") << "moved in";
            EXPECT_EQ(readFile(placeholder / "a.txt"), "") << "went with the folder: to be fetched again";
            EXPECT_FALSE(work.manifest().entries[1].complete);
        } else {
            ASSERT_TRUE(work.unprovenItem());
            EXPECT_EQ(work.unprovenItem()->name, "photos");
            EXPECT_EQ(namesIn(placeholder), c.usersFiles);
            for (const std::string& file : c.usersFiles) {
                EXPECT_EQ(readFile(placeholder / file), "the user's");
            }
            EXPECT_EQ(work.manifest().entries.size(), 1u) << "started over";
            EXPECT_FALSE(work.manifest().placeholder);
            EXPECT_EQ(work.manifest().temporaryName, "photos (2).partial");
        }
        EXPECT_EQ(readFile(partial / "note.txt"), "the user's note");
        cleanup.discard(job, remove);
        fs::remove_all(destination);
        fs::create_directory(destination);
    }
}

// A folder published item by item (here, because it holds a file of the user's) walks its folders holding
// open only those on its way down: a payload may hold more folders than the process may keep open.
TEST_F(DownloadWorkAreaTests, AFolderOfManyFoldersIsPublishedItemByItemWithFewDescriptors) {
    constexpr int folders = 300;
    const TransferJob job = folderJob();
    DownloadWorkArea work = prepare(job);
    std::vector<RemoteEntry> listing;
    for (int n = 0; n < folders; ++n) {
        const std::string name = "folder " + std::to_string(n);
        listing.push_back(listed(name, "/srv/photos/" + name, RemoteEntryKind::directory));
    }
    work.addListing(listing, 0);
    const auto& entries = work.manifest().entries;
    const auto seventh =
        std::find_if(entries.begin(), entries.end(), [](const DownloadManifest::Entry& entry) {
            return entry.remotePath == "/srv/photos/folder 7";
        });
    work.addListing({listed("a.txt", "/srv/photos/folder 7/a.txt", RemoteEntryKind::file, 3)},
                    static_cast<std::size_t>(seventh - entries.begin()));
    for (std::size_t index = 0; index < work.manifest().entries.size(); ++index) {
        DownloadManifest::Entry& entry = work.manifest().entries[index];
        if (entry.kind == RemoteEntryKind::directory) {
            entry.listed = true;
        } else {
            std::ofstream(work.localURL(index).path()) << "abc";
            entry.durableBytes = 3;
        }
        entry.complete = true;
    }
    writeFileAtomically(destination / "photos.partial" / "mine.txt", "mine");

    std::optional<URL> published;
    {
        const DescriptorLimit limit(200);
        ASSERT_NO_THROW(published = work.publish("photos"));
    }

    EXPECT_EQ(published, folderURL(destination).appendingPathComponent("photos"));
    EXPECT_EQ(namesIn(destination / "photos").size(), static_cast<std::size_t>(folders));
    EXPECT_EQ(readFile(destination / "photos" / "folder 7" / "a.txt"), "abc");
    EXPECT_EQ(namesIn(destination / "photos.partial"), std::vector<std::string>{"mine.txt"});
}

// A disk that comes back under another device number (a USB disk plugged in again, an image on another loop
// device, Btrfs, which numbers devices at mount time) still holds the download's own items.
TEST_F(DownloadWorkAreaTests, ADownloadGoesOnWhereItsDiskCameBackUnderAnotherDeviceNumber) {
    const TransferJob job = folderJob();
    {
        DownloadWorkArea work = prepare(job);
        work.addListing({listed("a.txt", "/srv/photos/a.txt", RemoteEntryKind::file, 3)}, 0);
    }
    DownloadManifest manifest = decodeManifest(readFile(stagingPath(job) / "manifest.json"));
    const LocalIdentity& root = *manifest.entries[0].identity;
    if (!root.generation && !root.birthTime) {
        GTEST_SKIP() << "the test folder's file system keeps neither an inode generation nor a birth time";
    }
    for (DownloadManifest::Entry& entry : manifest.entries) {
        entry.identity->device ^= 0x5a5a;
    }
    writeFileAtomically(stagingPath(job) / "manifest.json", encodeManifest(manifest));

    DownloadWorkArea resumed = prepare(job);

    EXPECT_EQ(resumed.manifest().temporaryName, "photos.partial");
    EXPECT_FALSE(resumed.unprovenItem());
    EXPECT_NO_THROW(resumed.openEntryFile(1));
    EXPECT_EQ(namesIn(destination).size(), 2u) << "the staging folder and the partial folder, nothing beside";
}

} // namespace
} // namespace quillmere

namespace quillmere {
namespace {

// Found at its final name after a remount that numbered it anew, a published file is known by the seal that
// its plan records. Where its recorded identity tells reused numbers apart, another number never is the
// payload: no seal is recorded, and the plan that the last checkpoint saved is all the publication writes.
TEST_F(DownloadWorkAreaTests, APayloadIsSealedForItsPublicationOnlyWhereItsNumberProvesNothing) {
    for (const bool blind : {true, false}) {
        SCOPED_TRACE(blind ? "a disk whose numbers prove nothing" : "a disk that tells reused numbers apart");
        const TransferJob job = fileJob();
        const auto attributes = blind ? std::make_shared<HidingIdentityAttributes>(true, true) : nullptr;
        DownloadWorkArea work =
            DownloadWorkArea::prepare(job, folderURL(destination), {}, nullptr, attributes);
        const bool provesReuse = work.manifest().entries[0].identity.value().distinguishesReuse();
        if (!blind && !provesReuse) {
            GTEST_SKIP() << "this file system tells no reused numbers apart";
        }
        const URL published = publishEmptyFile(work);
        const DownloadManifest stored = storedManifest(work);
        EXPECT_EQ(stored.plannedDestination, published);
        EXPECT_EQ(stored.payloadSeal.has_value(), blind);
        fs::remove_all(stagingPath(job));
        fs::remove(pathOf(published));
    }
}

// A crash while the manifest was being written leaves its temporary file behind. The next save never opens
// that leftover again (some disks refuse writes through it, and a link there leads elsewhere): the save goes
// on, and whatever the leftover led to is untouched.
// Whatever stands at the temporary name in place of the slot a preparation leaves there is made anew, and
// nothing outside the staging folder changes with it, even where it has the slot's length.
TEST_F(DownloadWorkAreaTests, ALeftoverOfAnInterruptedManifestWriteNeverStopsTheNextSave) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& leftover)> leave;
    };
    const fs::path users = directory / "notes.txt";
    const std::string usersText(StagingFolder::manifestSlotLength, 'n');
    const Case cases[] = {
        {"a longer file cut short",
         [](const fs::path& leftover) {
             writeFileAtomically(leftover, std::string(100'000, '{'));
         }},
        {"a shorter one",
         [](const fs::path& leftover) {
             writeFileAtomically(leftover, "{\"version\"");
         }},
        {"a link to a file of the user's",
         [&](const fs::path& leftover) {
             fs::create_symlink(users, leftover);
         }},
        {"a second name of a file of the user's, of the slot's length",
         [&](const fs::path& leftover) {
             fs::create_hard_link(users, leftover);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileAtomically(users, usersText);
        const TransferJob job = fileJob();
        DownloadWorkArea work = prepare(job);
        const fs::path leftover = stagingPath(job) / "manifest.json.tmp";
        fs::remove(leftover);
        c.leave(leftover);
        work.manifest().skipped.push_back("/srv/link");
        ASSERT_NO_THROW(work.save());
        EXPECT_EQ(decodeManifest(readFile(stagingPath(job) / "manifest.json")).skipped,
                  std::vector<std::string>{"/srv/link"});
        EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
        EXPECT_EQ(readFile(users), usersText);
        EXPECT_EQ(fs::hard_link_count(users), 1u);
        fs::remove_all(stagingPath(job));
        fs::remove_all(destination / "report.pdf.partial");
    }
}

} // namespace
} // namespace quillmere

namespace quillmere {
namespace {

// On a disk whose numbers prove nothing, a crash comes after the publication was planned and before the
// payload moved, and the folder already holds an earlier copy of the same download at the planned name:
// the same bytes and time, another number. While the payload still lies at its own name, nothing was moved:
// the earlier copy is never taken for the publication, and the download is published beside it.
TEST_F(DownloadWorkAreaTests, AnEarlierCopyAtThePlannedNameIsNeverTakenForThePublication) {
    const auto blind = std::make_shared<HidingIdentityAttributes>(true, true);
    const auto prepareBlind = [&](const TransferJob& job, StagingObserver observer = {}) {
        // Each a later start: nothing this run made is remembered.
        return DownloadWorkArea::prepare(job, folderURL(destination), std::move(observer), nullptr, blind);
    };
    const TransferJob job = fileJob();
    const std::string bytes = "0123456789";
    {
        DownloadWorkArea work = prepareBlind(job, crashAt(StagingStep::publicationPlanned));
        {
            std::ofstream partial(destination / "report.pdf.partial", std::ios::binary | std::ios::in);
            partial << bytes;
        }
        DownloadManifest::Entry& root = work.manifest().entries[0];
        root.durableBytes = bytes.size();
        root.durableSample = sha256(bytes);
        root.complete = true;
        work.save();
        fs::copy_file(destination / "report.pdf.partial", destination / "report.pdf");
        fs::last_write_time(destination / "report.pdf",
                            fs::last_write_time(destination / "report.pdf.partial"));
        EXPECT_THROW(work.publish("report.pdf"), SimulatedCrash);
    }
    const std::uint64_t earlier =
        LocalIdentity::of(URL::fileURL((destination / "report.pdf").string())).inode;

    DownloadWorkArea recovered = prepareBlind(job);
    EXPECT_FALSE(recovered.manifest().publishedDestination) << "the earlier copy was taken for the download";
    EXPECT_FALSE(recovered.unprovenItem());
    const std::optional<URL> published = recovered.publish("report.pdf");
    ASSERT_TRUE(published);
    EXPECT_EQ(published->lastPathComponent(), "report (2).pdf");
    EXPECT_EQ(readFile(destination / "report (2).pdf"), bytes);
    EXPECT_EQ(readFile(destination / "report.pdf"), bytes);
    EXPECT_EQ(LocalIdentity::of(URL::fileURL((destination / "report.pdf").string())).inode, earlier);
    EXPECT_FALSE(fs::exists(destination / "report.pdf.partial"));
}

} // namespace
} // namespace quillmere

namespace quillmere {
namespace {

// A crash leaves the payload in the staging folder, and the disk comes back numbering its items anew (sshfs,
// exfat-fuse, fusefat): the payload there is still the job's, takes its new numbers as its identities, and
// moves into the destination folder, where the download goes on in it.
TEST_F(DownloadWorkAreaTests, APayloadLeftInTheStagingFolderGoesOnAfterARemountNumberedItAnew) {
    const auto blind = std::make_shared<HidingIdentityAttributes>(true, true);
    const auto prepareBlind = [&](const TransferJob& job, StagingObserver observer = {}) {
        return DownloadWorkArea::prepare(job, folderURL(destination), std::move(observer), nullptr, blind);
    };
    const TransferJob job = folderJob();
    {
        DownloadWorkArea work = prepareBlind(job);
        work.addListing({listed("a.txt", "/srv/photos/a.txt", RemoteEntryKind::file, 3)}, 0);
    }
    // As a crash between naming the payload's place and moving it leaves it, numbered anew.
    fs::rename(destination / "photos.partial", stagingPath(job) / "payload");
    DownloadManifest manifest = decodeManifest(readFile(stagingPath(job) / "manifest.json"));
    for (DownloadManifest::Entry& entry : manifest.entries) {
        entry.identity->inode += 100'000;
    }
    writeFileAtomically(stagingPath(job) / "manifest.json", encodeManifest(manifest));

    DownloadWorkArea resumed = prepareBlind(job);

    EXPECT_EQ(resumed.manifest().temporaryName, "photos.partial");
    EXPECT_FALSE(resumed.unprovenItem());
    EXPECT_FALSE(fs::exists(stagingPath(job) / "payload"));
    EXPECT_EQ(LocalIdentity::of(resumed.payloadURL(), *blind).inode,
              resumed.manifest().entries[0].identity->inode);
    EXPECT_NO_THROW(resumed.openEntryFile(1));
    EXPECT_EQ(storedManifest(resumed).entries, resumed.manifest().entries) << "the new numbers are recorded";
}

// The run that published a download removes its staging folder without a second look only where the folder
// holds nothing but the manifest it wrote and is still at its name; anything else is left to the full
// removal, which judges it as a later run would.
TEST_F(DownloadWorkAreaTests, ACompletedDownloadsStagingFolderGoesAtOnceOnlyWhereNothingElseIsInIt) {
    const TransferJob unpublished = fileJob();
    EXPECT_EQ(prepare(unpublished).releaseCompleted(), nullptr) << "only a published download's";
    cleanup.discard(unpublished, remove);

    struct Case {
        const char* name;
        std::function<void(const fs::path& staging)> meanwhile;
        bool removedAtOnce;
        std::vector<std::string> leftAfterFullRemoval; // beside the published item
    };
    const Case cases[] = {
        {"only the manifest", [](const fs::path&) {}, true, {}},
        {"a probe cut short",
         [](const fs::path& staging) {
             writeFileAtomically(staging / std::string(StagingFolder::probeName), "");
         },
         false,
         {}},
        {"another's item",
         [](const fs::path& staging) { writeFileAtomically(staging / "notes.txt", "mine"); },
         false,
         {"notes.txt"}},
        {"moved from its name",
         [this](const fs::path& staging) { fs::rename(staging, destination / "moved"); },
         false,
         {"moved"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(destination);
        fs::create_directory(destination);
        const TransferJob job = fileJob();
        DownloadWorkArea work = prepare(job);
        publishEmptyFile(work);
        const std::shared_ptr<CompletedStaging> completed = work.releaseCompleted();
        ASSERT_NE(completed, nullptr);
        c.meanwhile(stagingPath(job));

        EXPECT_EQ(completed->remove(), c.removedAtOnce);
        if (!c.removedAtOnce) {
            const fs::path kept =
                c.name == std::string("moved from its name") ? destination / "moved" : stagingPath(job);
            EXPECT_TRUE(fs::exists(kept / "manifest.json")) << "left for the full removal";
            cleanup.discard(job, StagingFolderCleanup::PartialItem::keep);
        }
        std::vector<std::string> left{"report.pdf"};
        if (fs::exists(stagingPath(job))) {
            EXPECT_EQ(namesIn(stagingPath(job)), c.leftAfterFullRemoval) << "nothing but what was not ours";
            left.push_back(stagingPath(job).filename().string());
        } else {
            left.insert(left.end(), c.leftAfterFullRemoval.begin(), c.leftAfterFullRemoval.end());
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(namesIn(destination), left);
    }
}

} // namespace
} // namespace quillmere
