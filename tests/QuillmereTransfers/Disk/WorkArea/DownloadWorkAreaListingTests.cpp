/*
 * Exercises how folder listings are merged into a download's manifest and how the finished folder
 * is published. Tests start from a fresh work area whose entry 0 is the top folder; a listing is
 * added under its parent's index, and new children go to the end of the entries and are made below
 * top.partial. Many checks compare the manifest in memory with the stored record and the disk, and
 * limits are tried on both sides.
 */
#include "DownloadTestSupport.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereTransfers/Disk/DestinationPublicationError.h"
#include "QuillmereTransfers/Job/DownloadError.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

RemoteEntry file(const std::string& folder, std::string name, std::uint64_t size = 1) {
    // Joined before name is moved into the entry, since a moved-from string can no longer be
    // relied on to hold it.
    const std::string path = folder + "/" + name;
    return listed(std::move(name), path, RemoteEntryKind::file, size, Date{700000000});
}

RemoteEntry folder(const std::string& parent, std::string name) {
    const std::string path = parent + "/" + name;
    return listed(std::move(name), path, RemoteEntryKind::directory);
}

class DownloadWorkAreaListingTests : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    fs::path destination = directory / "Downloads";
    TransferJob job;
    std::optional<DownloadWorkArea> work;

    void SetUp() override {
        fs::create_directory(destination);
        job = downloadJob(destination, "/srv/top", "top", RemoteEntryKind::directory);
        work.emplace(DownloadWorkArea::prepare(job, folderURL(destination)));
    }

    std::vector<std::string> localNames() const {
        std::vector<std::string> names;
        // Entry 0 is the top folder, which has no components below itself, so back() would have
        // nothing to return there.
        for (std::size_t i = 1; i < work->manifest().entries.size(); ++i) {
            names.push_back(work->manifest().entries[i].localComponents.back());
        }
        return names;
    }
};

TEST_F(DownloadWorkAreaListingTests, ChildrenAreSortedAndNamesThatDifferOnlyInCaseAreNumbered) {
    work->addListing({file("/srv/top", "photo.jpg"), file("/srv/top", "Photo.JPG"),
                      file("/srv/top", "photo (2).jpg"), folder("/srv/top", "a"), file("/srv/top", "B")},
                     0);

    // Byte order puts capitals before small letters, and the space in photo (2).jpg before the dot
    // in photo.jpg, so photo.jpg is named last. With case ignored Photo.JPG already holds its
    // name, and the listing itself fills number 2, which leaves 3.
    EXPECT_EQ(localNames(),
              (std::vector<std::string>{"B", "Photo.JPG", "a", "photo (2).jpg", "photo (3).jpg"}));
    const DownloadManifest stored = storedManifest(*work);
    EXPECT_EQ(stored, work->manifest()) << "the merge and the new identities are saved";
    EXPECT_TRUE(stored.entries[0].listed && stored.entries[0].complete);
    for (std::size_t i = 1; i < stored.entries.size(); ++i) {
        EXPECT_EQ(LocalIdentity::of(work->localURL(i)), stored.entries[i].identity) << i;
    }
    EXPECT_TRUE(fs::is_directory(destination / "top.partial" / "a"));
    EXPECT_EQ(stored.entries[5].remotePath, "/srv/top/photo.jpg");
    EXPECT_EQ(stored.entries[5].version, (RemoteFileVersion{1, Date{700000000}}));
}

TEST_F(DownloadWorkAreaListingTests, NormalisationVariantsAreDistinctItemsWithDistinctLocalNames) {
    const std::string composed = unicode::nfc("R\u00e9sum\u00e9.txt");
    const std::string decomposed = unicode::nfd(composed);
    work->addListing({file("/srv/top", decomposed), file("/srv/top", composed)}, 0);

    ASSERT_EQ(work->manifest().entries.size(), 3u);
    EXPECT_EQ(work->manifest().entries[1].remotePath, "/srv/top/" + decomposed)
        << "the server's order is kept";
    EXPECT_EQ(work->manifest().entries[2].remotePath, "/srv/top/" + composed);
    // The two names differ in bytes but are the same text once normalised, so the second is
    // numbered, while each keeps the form the server sent.
    EXPECT_EQ(localNames(), (std::vector<std::string>{decomposed, unicode::nfc("R\u00e9sum\u00e9 (2).txt")}));
}

TEST_F(DownloadWorkAreaListingTests, ARepeatedListingAddsNothingAndLinksAreSkippedOnce) {
    const std::vector<RemoteEntry> listing = {
        file("/srv/top", "a"),
        listed("link", "/srv/top/link", RemoteEntryKind::symbolicLink),
        listed("fifo", "/srv/top/fifo", RemoteEntryKind::other),
    };
    work->addListing(listing, 0);
    work->addListing(listing, 0);
    // The entries are the top folder and a: the link and the fifo get none, and their paths are
    // held once, in sorted order.
    EXPECT_EQ(work->manifest().entries.size(), 2u);
    EXPECT_EQ(work->manifest().skipped, (std::vector<std::string>{"/srv/top/fifo", "/srv/top/link"}));
}

TEST_F(DownloadWorkAreaListingTests, AFailedMergeSavesNothing) {
    const DownloadManifest before = storedManifest(*work);
    struct Case {
        std::string name;
        DestinationPublicationError::Case error;
    };
    const Case cases[] = {
        {std::string("a\0b", 3), DestinationPublicationError::Case::invalidFileName},
        {std::string(249, 'x'), DestinationPublicationError::Case::fileNameTooLong},
        {"..", DestinationPublicationError::Case::invalidFileName},
    };
    // The bad name sits on a link, which would otherwise just be skipped, next to a valid file:
    // names of skipped items are checked too, and one failure keeps the whole listing out of
    // memory, record and disk.
    for (const Case& c : cases) {
        try {
            work->addListing(
                {file("/srv/top", "0-valid"), listed(c.name, "/srv/top/x", RemoteEntryKind::symbolicLink)},
                0);
            ADD_FAILURE();
        } catch (const DestinationPublicationError& error) {
            EXPECT_EQ(error.errorCase(), c.error);
        }
        EXPECT_EQ(storedManifest(*work), before);
        EXPECT_EQ(work->manifest(), before);
    }
    EXPECT_TRUE(fs::is_empty(destination / "top.partial"));
}

TEST_F(DownloadWorkAreaListingTests, DepthIsLimitedTo32Levels) {
    std::size_t parent = 0;
    std::string path = "/srv/top";
    // Each round lists the folder the last one added: round 1 lists the top folder, and round 32
    // lists the folder 31 levels down, which puts the new one at level 32.
    for (int level = 1; level <= 32; ++level) {
        work->addListing({folder(path, "d")}, parent);
        path += "/d";
        parent = work->manifest().entries.size() - 1;
    }
    EXPECT_EQ(work->manifest().entries.back().localComponents.size(), 32u)
        << "an item 32 levels down is fine";
    try {
        work->addListing({}, parent);
        ADD_FAILURE();
    } catch (const DownloadError& error) {
        EXPECT_EQ(error, DownloadError::folderTooDeep()) << "listing it is not, even when it is empty";
    }
    EXPECT_FALSE(storedManifest(*work).entries.back().listed);
}

TEST_F(DownloadWorkAreaListingTests, EntryCountIsLimitedTo50000) {
    // Entries that never need local items: the limit is tested before anything is made.
    DownloadManifest& manifest = work->manifest();
    // The top folder and the 49,998 entries made here give 49,999, one below the limit.
    for (int i = 1; i < 49'999; ++i) {
        DownloadManifest::Entry entry;
        entry.remotePath = "/srv/top/elsewhere/" + std::to_string(i);
        entry.localComponents = {"elsewhere", std::to_string(i)};
        manifest.entries.push_back(std::move(entry));
    }
    const std::vector<RemoteEntry> listing = {file("/srv/top", "last"),
                                              listed("link", "/srv/top/link", RemoteEntryKind::symbolicLink),
                                              file("/srv/top", "more")};
    // Two files would make 50,001, so neither is added; the link takes no entry and does not
    // count, as the shorter listing below shows.
    EXPECT_THROW(work->addListing(listing, 0), DownloadError);
    ASSERT_EQ(manifest.entries.size(), 49'999u);

    work->addListing(
        {file("/srv/top", "last"), listed("link", "/srv/top/link", RemoteEntryKind::symbolicLink)}, 0);
    EXPECT_EQ(manifest.entries.size(), 50'000u) << "the 50000th entry still fits";
    EXPECT_EQ(manifest.skipped, std::vector<std::string>{"/srv/top/link"});
}

TEST_F(DownloadWorkAreaListingTests, LocalPathsAreLimitedTo1023Bytes) {
    std::size_t parent = 0;
    std::string path = "/srv/top";
    // Stops once a 248-byte name no longer fits, so the room left is under 248 and a name one byte
    // longer is still within the file name limit: the refusal below comes from the path limit
    // alone. From a path of 774 bytes, one more round gives 975 and leaves room for 47.
    while (work->localURL(parent).path().size() + 1 + 248 <= 1023) {
        work->addListing({folder(path, std::string(200, 'd'))}, parent);
        path += "/" + std::string(200, 'd');
        parent = work->manifest().entries.size() - 1;
    }
    const std::size_t room = 1023 - (work->localURL(parent).path().size() + 1);
    ASSERT_GT(room, 0u);
    ASSERT_LE(room, 248u);

    EXPECT_THROW(work->addListing({file(path, std::string(room + 1, 'f'))}, parent), DownloadError);
    work->addListing({file(path, std::string(room, 'f'))}, parent);
    EXPECT_EQ(work->localURL(work->manifest().entries.size() - 1).path().size(), 1023u);
}

TEST_F(DownloadWorkAreaListingTests, PublicationNeedsEveryEntryCompleteAndNeverReplaces) {
    work->addListing({file("/srv/top", "a", 0)}, 0);
    // Even a file of 0 bytes counts as unfinished until its entry is marked complete.
    EXPECT_THROW(work->publish("top"), DownloadError);

    work->manifest().entries[1].complete = true;
    fs::create_directory(destination / "top");
    writeFileAtomically(destination / "top (2)", "taken");
    // A folder blocks a name just as a file does: top and top (2) are both taken, so the number
    // goes to 3.
    const URL published = work->publish("top").value();
    EXPECT_EQ(published, URL::fileURL((destination / "top (3)").string()));
    EXPECT_TRUE(fs::exists(destination / "top (3)" / "a"));
    EXPECT_EQ(fileText(destination / "top (2)"), "taken");
    EXPECT_EQ(work->manifest().publishedDestination, published);
    EXPECT_EQ(storedManifest(*work).plannedDestination, published) << "recorded before anyone is told";

    EXPECT_EQ(work->publish("top"), published) << "nothing moves again";
}

} // namespace
} // namespace quillmere
