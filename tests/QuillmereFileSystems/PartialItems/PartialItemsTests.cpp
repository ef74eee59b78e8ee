#include "DestinationChangeCases.h"
#include "DiskChangeCases.h"
#include "FileSystemDownloadSupport.h"
#include "QuillmerePowerLoss/DownloadEngine.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "support/LogRecorder.h"

#include <gtest/gtest.h>

// What a user puts inside a folder download's partial folder is theirs: it stays where they put it, the
// published folder holds the server's items alone, and the log says what stayed. Through fusefat, whose
// renamed folders lose what they hold, a folder always moves item by item, and a kill in the middle of that
// leaves items that nothing proves the download's own after the restart.
namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace interrupted;

const std::string usersText = "A note of the user's, saved inside the partial download folder.\n";
constexpr std::string_view keptLine = "Partial download kept with items that are not the download's";

std::string uniqueFolderName() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "_" + test->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

// On ext4 a folder moves as one, unless it holds something else.
INSTANTIATE_TEST_SUITE_P(Disks, UserItemsInsideThePartialFolder, ::testing::Values(FileSystemKind::ext4),
                         [](const auto& info) { return testName(info.param); });
// Where the change time proves a partial file unwritten, and where it was written.
INSTANTIATE_TEST_SUITE_P(Disks, EditedPartialFiles, ::testing::Values(FileSystemKind::ext4),
                         [](const auto& info) { return testName(info.param); });
// Where identities tell reused inode numbers apart and change times are kept to the nanosecond.
INSTANTIATE_TEST_SUITE_P(Disks, ChangedKeptItems,
                         ::testing::ValuesIn(keptChangeCases({FileSystemKind::ext4, FileSystemKind::btrfs})),
                         [](const auto& info) { return caseName(info.param); });
// The cases that the FUSE disks' executables run.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FileSystemDownloads);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FileSystemKills);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PausedDownloads);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(UserFilesAtThePartialName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EjectedDisks);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RemountedDisks);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RemountedPublications);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DetachedDisks);
INSTANTIATE_TEST_SUITE_P(Disks, ChangedDestinations,
                         ::testing::Values(FileSystemDownload{FileSystemKind::ext4, RemoteEntryKind::file},
                                           FileSystemDownload{FileSystemKind::ext4,
                                                              RemoteEntryKind::directory}),
                         [](const auto& info) { return caseName(info.param); });

class PartialItemsOnFAT : public ::testing::Test, protected OnMountedFileSystem {
protected:
    void SetUp() override { mount(FileSystemKind::fat, uniqueFolderName()); }
};

// Killed while the folder moves item by item into its place; the user then saves a file of their own in
// place of one the move has not reached. Nothing proves after the restart which of the items left are the
// download's (FAT keeps neither inode generations nor birth times): none of them moves in, and the
// download fetches them again into the published folder.
TEST_F(PartialItemsOnFAT, AFileReplacedInsideThePartialFolderAfterAKillStaysAndIsFetchedAgain) {
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, RemoteEntryKind::directory, instance.id);
    const fs::path partial = destination / "tree.partial";

    const ChildRun child =
        runUntilKilled(job, instance, data.path(), {StagingStep::partMoved, 1, "partMoved"});
    ASSERT_TRUE(child.killed()) << child.describe()
                                << "\nthe download folder holds:" << describeFolder(destination);
    ASSERT_TRUE(fs::exists(destination / "tree" / "big.bin")) << "moved first";
    ASSERT_TRUE(fs::exists(partial / "sub" / "small.txt")) << "not moved yet";
    fs::remove(partial / "sub" / "small.txt");
    saveAsTheUser(partial / "sub" / "small.txt", usersText);

    const auto log = LogRecorder::make();
    std::optional<TransferJob> rested;
    {
        DownloadEngine engine(data.path(), serveSource, {}, {}, log);
        rested = engine.runToRest(job.id);
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
    }
    SCOPED_TRACE("steps passed before the kill: " + child.steps +
                 "\nthe download folder holds:" + describeFolder(destination));
    expectPublishedTree(rested, destination);
    EXPECT_EQ(readFile(partial / "sub" / "small.txt"), usersText);
    EXPECT_EQ(log->messages(LogLevel::notice, keptLine).size(), 1u);
}

// Killed again while it fetches such an item into the published folder: the half-fetched file there is the
// download's, made at its recorded name in the folder the download fills, so the next start goes on with it
// in place and publishes the folder under its own name. The user's file stays as it is.
TEST_F(PartialItemsOnFAT, KilledAgainWhileFetchingAnItemAgainItGoesOnInPlace) {
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, RemoteEntryKind::directory, instance.id);
    const fs::path partial = destination / "tree.partial";
    const fs::path halfFetched = destination / "tree" / "sub" / "small.txt";

    const ChildRun first =
        runUntilKilled(job, instance, data.path(), {StagingStep::partMoved, 1, "partMoved"});
    ASSERT_TRUE(first.killed()) << first.describe();
    fs::remove(partial / "sub" / "small.txt");
    saveAsTheUser(partial / "sub" / "small.txt", usersText);
    const ChildRun second =
        runUntilKilled(job, instance, data.path(), {StagingStep::itemsCreated, 1, "itemsCreated"});
    ASSERT_TRUE(second.killed()) << second.describe()
                                 << "\nthe download folder holds:" << describeFolder(destination);
    ASSERT_TRUE(fs::exists(halfFetched)) << "fetched again into the published folder";

    std::optional<TransferJob> rested;
    {
        DownloadEngine engine(data.path(), serveSource);
        rested = engine.runToRest(job.id);
        EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
    }
    SCOPED_TRACE("the download folder holds:" + describeFolder(destination));
    expectPublishedTree(rested, destination);
    EXPECT_EQ(readFile(partial / "sub" / "small.txt"), usersText);
    EXPECT_FALSE(fs::exists(destination / "tree (2)"));
}

} // namespace
} // namespace quillmere::testing
