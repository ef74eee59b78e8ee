#include "DownloadTestSupport.h"
#include "QuillmereCore/Crypto.h"
#include "QuillmereTransfers/Disk/ItemOwnership.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "support/HidingIdentityAttributes.h"
#include "support/LogRecorder.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>

// One item inside a folder download's partial folder no longer shows what the download wrote there: on a
// disk whose numbers prove nothing, at a later start that remembers nothing of the run that made it. That
// item alone stays as it is and is fetched anew beside it; the rest of the folder goes on in place.
namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

const std::string fileBytes = "abcdef";

fs::path below(fs::path folder, const std::vector<std::string>& components) {
    for (const std::string& component : components) {
        folder /= component;
    }
    return folder;
}

class ChangedPartialItemTests : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    fs::path destination = directory / "Downloads";
    fs::path partial = destination / "photos.partial";
    std::shared_ptr<HidingIdentityAttributes> blind = std::make_shared<HidingIdentityAttributes>(true, true);
    TransferJob job = downloadJob(destination, "/srv/photos", "photos", RemoteEntryKind::directory);

    void SetUp() override { fs::create_directory(destination); }

    // Each a later start: nothing a run made is remembered, and numbers prove nothing.
    DownloadWorkArea prepareLater() {
        return DownloadWorkArea::prepare(job, folderURL(destination), {}, nullptr, blind);
    }

    // photos.partial with a.txt, b.txt and inner/c.txt, each written whole and recorded durable.
    void downloadThreeFiles() {
        DownloadWorkArea work = prepareLater();
        work.addListing({listed("a.txt", "/srv/photos/a.txt", RemoteEntryKind::file, fileBytes.size()),
                         listed("b.txt", "/srv/photos/b.txt", RemoteEntryKind::file, fileBytes.size()),
                         listed("inner", "/srv/photos/inner", RemoteEntryKind::directory)},
                        0);
        work.addListing({listed("c.txt", "/srv/photos/inner/c.txt", RemoteEntryKind::file, fileBytes.size())},
                        3);
        for (DownloadManifest::Entry& entry : work.manifest().entries) {
            if (entry.kind != RemoteEntryKind::file) {
                continue;
            }
            writeFileAtomically(below(partial, entry.localComponents), fileBytes);
            entry.durableBytes = fileBytes.size();
            entry.durableSample = sha256(fileBytes);
            entry.complete = true;
        }
        work.save();
    }

    static const DownloadManifest::Entry& entryOf(const DownloadWorkArea& work,
                                                  const std::string& remotePath) {
        for (const DownloadManifest::Entry& entry : work.manifest().entries) {
            if (entry.remotePath == remotePath) {
                return entry;
            }
        }
        throw std::out_of_range(remotePath);
    }

    ItemOwnership::Outcome removePartialFolder(const DownloadManifest& manifest) {
        const LocalFolder folder = LocalFolder::open(destination.string());
        const LocalFolder staging = folder.openFolder(
            DownloadWorkArea::stagingFolder(manifest.jobID, folderURL(destination)).lastPathComponent());
        return ItemOwnership(manifest.jobID, blind, folder)
            .removePayload(manifest, folder, *manifest.temporaryName, staging, ItemOwnership::Place::visible);
    }
};

TEST_F(ChangedPartialItemTests, OnlyTheChangedItemIsFetchedAgainBesideItAndTheFolderGoesOnInPlace) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& partial)> change;
        std::string changedRemotePath;
        std::vector<std::string> changedItem; // below the payload
        std::vector<std::string> savedAs;     // the entry's components now
        std::map<std::string, std::string> leftAsItWas;
    };
    const Case cases[] = {
        {"a file shortened",
         [](const fs::path& partial) { writeFileAtomically(partial / "b.txt", "abc"); },
         "/srv/photos/b.txt",
         {"b.txt"},
         {"b (2).txt"},
         {{"b.txt", "abc"}}},
        {"a file with other bytes",
         [](const fs::path& partial) { writeFileAtomically(partial / "b.txt", "abcdeX"); },
         "/srv/photos/b.txt",
         {"b.txt"},
         {"b (2).txt"},
         {{"b.txt", "abcdeX"}}},
        {"a file replaced by a folder",
         [](const fs::path& partial) {
             fs::remove(partial / "b.txt");
             fs::create_directory(partial / "b.txt");
             writeFileAtomically(partial / "b.txt" / "x", "theirs");
         },
         "/srv/photos/b.txt",
         {"b.txt"},
         {"b (2).txt"},
         {{"b.txt/x", "theirs"}}},
        {"a folder replaced by a file",
         [](const fs::path& partial) {
             fs::remove_all(partial / "inner");
             writeFileAtomically(partial / "inner", "theirs");
         },
         "/srv/photos/inner",
         {"inner"},
         {"inner (2)"},
         {{"inner", "theirs"}}},
        {"a file in a folder shortened",
         [](const fs::path& partial) { writeFileAtomically(partial / "inner" / "c.txt", ""); },
         "/srv/photos/inner/c.txt",
         {"inner", "c.txt"},
         {"inner", "c (2).txt"},
         {{"inner/c.txt", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        downloadThreeFiles();
        c.change(partial);
        const auto log = LogRecorder::make();

        DownloadWorkArea work = prepareLater();

        EXPECT_FALSE(work.unprovenItem()) << "the whole folder started beside";
        EXPECT_EQ(work.manifest().temporaryName, "photos.partial");
        EXPECT_EQ(work.manifest().changedItems,
                  (std::vector<DownloadManifest::ChangedItem>{{c.changedItem, c.changedRemotePath}}));
        const DownloadManifest::Entry& moved = entryOf(work, c.changedRemotePath);
        EXPECT_EQ(moved.localComponents, c.savedAs);
        EXPECT_TRUE(moved.identity) << "made beside the changed item";
        EXPECT_EQ(moved.durableBytes, 0u);
        const DownloadManifest::Entry& a = entryOf(work, "/srv/photos/a.txt");
        EXPECT_TRUE(a.complete) << "a proven file is not fetched again";
        EXPECT_EQ(a.durableBytes, fileBytes.size());
        EXPECT_EQ(storedManifest(work), work.manifest());
        EXPECT_EQ(fileText(partial / "a.txt"), fileBytes);
        const std::map<std::string, std::string> now = interrupted::contentsBelow(partial);
        for (const auto& [path, text] : c.leftAsItWas) {
            ASSERT_TRUE(now.contains(path)) << path;
            EXPECT_EQ(now.at(path), text) << path << " was changed";
        }
        EXPECT_TRUE(fs::exists(below(partial, c.savedAs)));
        if (moved.kind == RemoteEntryKind::directory) {
            EXPECT_TRUE(entryOf(work, "/srv/photos/inner/c.txt").identity);
            EXPECT_TRUE(fs::is_regular_file(partial / "inner (2)" / "c.txt")) << "made anew below it";
        }

        // A second start finds everything as it was left: nothing more is set aside.
        const DownloadManifest before = work.manifest();
        DownloadWorkArea again = prepareLater();
        EXPECT_EQ(again.manifest().changedItems, before.changedItems);
        EXPECT_EQ(entryOf(again, c.changedRemotePath).localComponents, c.savedAs);

        // A removal takes what the download proves its own; the changed item stays, and holds the job.
        EXPECT_EQ(removePartialFolder(again.manifest()), ItemOwnership::Outcome::unproven);
        const std::map<std::string, std::string> left = interrupted::contentsBelow(partial);
        for (const auto& [path, text] : c.leftAsItWas) {
            ASSERT_TRUE(left.contains(path)) << path;
            EXPECT_EQ(left.at(path), text);
        }
        EXPECT_FALSE(fs::exists(partial / "a.txt"));
        fs::remove_all(destination);
        fs::create_directory(destination);
    }
}

// A file of the user's saved inside the partial folder under a name the download never recorded there
// disowns nothing: the folder goes on in place with every item of the download's, and the file stays.
TEST_F(ChangedPartialItemTests, AnItemOfTheUsersInsideThePartialFolderDisownsNothing) {
    downloadThreeFiles();
    writeFileAtomically(partial / "notes.txt", "the user's");
    writeFileAtomically(partial / "inner" / "notes.txt", "the user's");

    DownloadWorkArea work = prepareLater();

    EXPECT_FALSE(work.unprovenItem());
    EXPECT_EQ(work.manifest().temporaryName, "photos.partial");
    EXPECT_TRUE(work.manifest().changedItems.empty());
    for (const DownloadManifest::Entry& entry : work.manifest().entries) {
        EXPECT_EQ(entry.remotePath.substr(entry.remotePath.find_last_of('/') + 1),
                  entry.localComponents.empty() ? "photos" : entry.localComponents.back());
        EXPECT_TRUE(entry.complete) << entry.remotePath;
    }
    EXPECT_EQ(removePartialFolder(work.manifest()), ItemOwnership::Outcome::kept);
    EXPECT_EQ(
        interrupted::contentsBelow(partial),
        (std::map<std::string, std::string>{{"inner/notes.txt", "the user's"}, {"notes.txt", "the user's"}}));
}

// A file of the user's at the name of an item the download has announced and not made yet is never taken
// for it: the download's item is made beside it.
TEST_F(ChangedPartialItemTests, AUsersFileAtAnAnnouncedNameStaysAndTheItemIsMadeBesideIt) {
    {
        DownloadWorkArea work = prepareLater();
        work.mergeListing({listed("a.txt", "/srv/photos/a.txt", RemoteEntryKind::file, fileBytes.size())}, 0);
        work.save();
    }
    writeFileAtomically(partial / "a.txt", "the user's");

    DownloadWorkArea work = prepareLater();

    EXPECT_FALSE(work.unprovenItem());
    EXPECT_EQ(entryOf(work, "/srv/photos/a.txt").localComponents, std::vector<std::string>{"a (2).txt"});
    EXPECT_EQ(fileText(partial / "a.txt"), "the user's");
    EXPECT_EQ(fileText(partial / "a (2).txt"), "");
}

} // namespace
} // namespace quillmere::testing
