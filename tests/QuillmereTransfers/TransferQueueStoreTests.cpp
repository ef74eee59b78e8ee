/*
 * Exercises saving a transfer queue to a JSON file and reading it back, against real files in a
 * temporary folder. Loading has three outcomes here: no value when there is nothing at the path,
 * an exception when something is there but cannot be used, and otherwise a snapshot. Saving is
 * checked through the bytes it leaves, so the tests pin the file's format as well as the round
 * trip, and a save that throws must leave the earlier bytes in place.
 */
#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/TransferQueueStore.h"
#include "TransferTestFixtures.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::TemporaryDirectory;
namespace fs = std::filesystem;

TransferQueueSnapshot sampleSnapshot() {
    TransferQueueSnapshot snapshot;
    snapshot.instances = {testing::makeInstance(3)};
    TransferJob job = testing::makeJob(snapshot.instances[0].id);
    // The retry state carries both a date and a reason, and the date's long fraction would show
    // any rounding on the way through text.
    job.state = TransferState::waitingToRetry(Date{789012345.678901234}, RetryReason::connectionLost);
    snapshot.jobs = {job};
    return snapshot;
}

TEST(JSONTransferQueueStore, MissingFileOrFolderMeansNoQueueYet) {
    TemporaryDirectory folder;
    EXPECT_EQ(JSONTransferQueueStore(folder / "transfers.json").load(), std::nullopt);
    EXPECT_EQ(JSONTransferQueueStore(folder / "missing" / "transfers.json").load(), std::nullopt);
    // Loading must not create the file or the missing parent folder as a side effect.
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(JSONTransferQueueStore, UnreadableFilesAreErrorsAndStayAsTheyAre) {
    TemporaryDirectory folder;
    const auto path = folder / "transfers.json";
    // In order: no text at all, an object cut short, an object without its "jobs" key, and an
    // array where an object belongs.
    const std::string contents[] = {"", "{", R"({"instances":[],"version":1})", R"([])"};
    for (const std::string& text : contents) {
        writeFileAtomically(path, text);
        EXPECT_THROW(JSONTransferQueueStore(path).load(), JsonDecodingError) << text;
        EXPECT_EQ(readFile(path), text);
    }
    // The file has to go first, since a directory cannot be created under a name that a file
    // holds.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_THROW(JSONTransferQueueStore(path).load(), std::system_error);
}

TEST(JSONTransferQueueStore, SavesCompactSortedJSONThatLoadsBackExactly) {
    TemporaryDirectory folder;
    // Neither parent folder exists yet, so the save has to create both levels.
    const auto path = folder / "data" / "Quillmere" / "transfers.json";
    JSONTransferQueueStore store(path);
    const TransferQueueSnapshot snapshot = sampleSnapshot();
    store.save(snapshot);
    const std::string first = readFile(path);
    EXPECT_TRUE(first.starts_with(R"({"instances":[{"id":")")) << first;
    EXPECT_EQ(first.find('\n'), std::string::npos);
    EXPECT_EQ(first.find(": "), std::string::npos);
    EXPECT_NE(first.find(R"("jobs":[{"connectionInstanceID":")"), std::string::npos);
    EXPECT_TRUE(first.ends_with(R"(],"version":1})"));

    const std::optional<TransferQueueSnapshot> loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, snapshot);
    EXPECT_EQ(loaded->jobs[0].state.retry()->at.timeIntervalSinceReferenceDate, 789012345.678901234);

    // Saving an equal snapshot again must give identical bytes, which the sorted keys make
    // possible.
    store.save(snapshot);
    EXPECT_EQ(readFile(path), first);
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), {}), 1);
}

TEST(JSONTransferQueueStore, ExtraKeysAreReadAndDroppedOnTheNextSave) {
    TemporaryDirectory folder;
    const auto path = folder / "transfers.json";
    writeFileAtomically(path, R"({"instances":[],"jobs":[],"note":"x","version":1})");
    JSONTransferQueueStore store(path);
    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, TransferQueueSnapshot::empty());
    store.save(*loaded);
    EXPECT_EQ(readFile(path), R"({"instances":[],"jobs":[],"version":1})");
}

TEST(JSONTransferQueueStore, FailedSavesKeepThePreviousFile) {
    TemporaryDirectory folder;
    const auto path = folder / "transfers.json";
    JSONTransferQueueStore store(path);
    store.save(sampleSnapshot());
    const std::string before = readFile(path);

    // A value that cannot be written fails before anything is touched, folders included.
    TransferQueueSnapshot unwritable = sampleSnapshot();
    unwritable.jobs[0].state = TransferState::waitingToRetry(Date{std::nan("")}, RetryReason::stalled);
    EXPECT_THROW(store.save(unwritable), std::invalid_argument);
    // Were the folder created before the snapshot is encoded, "new" would be left behind by this
    // failure.
    EXPECT_THROW(JSONTransferQueueStore(folder / "new" / "transfers.json").save(unwritable),
                 std::invalid_argument);
    EXPECT_FALSE(fs::exists(folder / "new"));
    EXPECT_EQ(readFile(path), before);

    // A folder that cannot be created.
    EXPECT_THROW(JSONTransferQueueStore(path / "below-a-file.json").save(sampleSnapshot()),
                 fs::filesystem_error);
    // The existing queue file stood where a parent folder was needed, and must not be replaced by
    // one.
    EXPECT_EQ(readFile(path), before);
}

} // namespace
} // namespace quillmere
