#include "QuillmereTransfers/Disk/WorkArea/DownloadTestSupport.h"
#include "support/PowerLossFileSystem.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

// Items made in the partial folder just before a failed sync of it may have lost their names, whatever later
// syncs of the folder do: they are made again, by the next preparation, before they are recorded. The work
// area that met the failure records nothing more: none of its later syncs can cover what it did before it.
TEST(PowerLossWorkArea, ItemsWhoseFolderSyncFailedAreMadeAgainBeforeTheyAreRecorded) {
    TemporaryDirectory directory;
    const fs::path destination = fs::canonical(directory.path()) / "Downloads";
    fs::create_directory(destination);
    const TransferJob job = downloadJob(destination, "/srv/photos", "photos", RemoteEntryKind::directory);
    PowerLossFileSystem files({destination}, directory / "morgue");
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

} // namespace
} // namespace quillmere::testing
