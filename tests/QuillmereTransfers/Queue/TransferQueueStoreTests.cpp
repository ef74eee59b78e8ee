/*
 * Exercises the store that keeps the queue in one JSON file, using real files in a temporary
 * folder. Loading gives no value when there is no file, throws when the file can't be read as a
 * queue, and clears away temporary files left by the store's own writes. Saving creates missing
 * folders and replaces the file, and a failed save must leave the earlier contents in place. Many
 * checks therefore look at the folder or the raw bytes as well as at the returned value.
 */
#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereTransfers/Queue/TransferQueueStore.h"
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
    // Near 789 million, neighbouring doubles lie about 0.00000012 apart, so the fraction survives
    // only if the date is written with enough digits.
    job.state = TransferState::waitingToRetry(Date{789012345.678901234}, RetryReason::connectionLost);
    snapshot.jobs = {job};
    return snapshot;
}

TEST(JSONTransferQueueStore, MissingFileOrFolderMeansNoQueueYet) {
    TemporaryDirectory folder;
    EXPECT_EQ(JSONTransferQueueStore(folder / "transfers.json").load(), std::nullopt);
    EXPECT_EQ(JSONTransferQueueStore(folder / "missing" / "transfers.json").load(), std::nullopt);
    // Loading must not create the file or the missing folder.
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(JSONTransferQueueStore, UnreadableFilesAreErrorsAndStayAsTheyAre) {
    TemporaryDirectory folder;
    const auto path = folder / "transfers.json";
    // In order: no text at all, broken syntax, a missing jobs key, and valid JSON that is not an
    // object.
    const std::string contents[] = {"", "{", R"({"instances":[],"version":1})", R"([])"};
    for (const std::string& text : contents) {
        writeFileAtomically(path, text);
        EXPECT_THROW(JSONTransferQueueStore(path).load(), JsonDecodingError) << text;
        EXPECT_EQ(readFile(path), text);
    }
    // The file has to go first, since a folder can't be created under a name that a file holds.
    fs::remove(path);
    fs::create_directory(path);
    // A folder in the file's place is an error, not an absent queue; treating it as absent would
    // hide the problem from the caller.
    EXPECT_THROW(JSONTransferQueueStore(path).load(), std::system_error);
}

TEST(JSONTransferQueueStore, LoadingRemovesItsLeftoverTemporariesAndNothingElse) {
    enum class Kind { file, folder, link };
    // Only a regular file whose name has exactly twelve lowercase hex digits between the queue
    // file's name and the ending may go. The near misses have uppercase letters, eleven digits,
    // thirteen digits, a longer ending or no leading dot.
    const struct {
        const char* name;
        Kind kind;
        bool removed;
    } items[] = {
        {".transfers.json.0123456789ab.tmp", Kind::file, true},
        {".transfers.json.ffffffffffff.tmp", Kind::file, true},
        // Another store's, or names the queue's writes never make.
        {".connections.json.0123456789ab.tmp", Kind::file, false},
        {".transfers.journal.0123456789ab.tmp", Kind::file, false},
        {".transfers.json.0123456789AB.tmp", Kind::file, false},
        {".transfers.json.0123456789a.tmp", Kind::file, false},
        {".transfers.json.0123456789abc.tmp", Kind::file, false},
        {".transfers.json.0123456789ab.tmp.kept", Kind::file, false},
        {"transfers.json.0123456789ab.tmp", Kind::file, false},
        {"notes.txt", Kind::file, false},
        // The name, but not a file the store wrote.
        {".transfers.json.abcdefabcdef.tmp", Kind::folder, false},
        {".transfers.json.012345abcdef.tmp", Kind::link, false},
    };
    // The clean-up has to run even when there is no queue file and load returns nothing, as after
    // a first save that was cut short.
    for (const bool queueFile : {true, false}) {
        SCOPED_TRACE(queueFile ? "beside the queue file" : "without a queue file");
        TemporaryDirectory folder;
        const auto path = folder / "transfers.json";
        const TransferQueueSnapshot saved = sampleSnapshot();
        if (queueFile) {
            JSONTransferQueueStore(path).save(saved);
        }
        for (const auto& item : items) {
            switch (item.kind) {
            case Kind::file:
                // Each file holds its own name, so the later check also notices contents that were
                // changed or swapped.
                writeFileAtomically(folder / item.name, item.name);
                break;
            case Kind::folder:
                fs::create_directory(folder / item.name);
                writeFileAtomically(folder / item.name / "inside", "the user's");
                break;
            case Kind::link:
                // The relative target resolves inside the same folder, where notes.txt was already
                // written. Following the link would thus find a regular file, and the clean-up
                // must look at the link itself.
                fs::create_symlink("notes.txt", folder / item.name);
                break;
            }
        }

        EXPECT_EQ(JSONTransferQueueStore(path).load(), queueFile ? std::optional(saved) : std::nullopt);
        for (const auto& item : items) {
            SCOPED_TRACE(item.name);
            // symlink_status doesn't follow links, so this asks about the entry itself and not
            // about its target.
            EXPECT_EQ(fs::exists(fs::symlink_status(folder / item.name)), !item.removed);
            if (item.removed) {
                continue;
            }
            switch (item.kind) {
            case Kind::file:
                EXPECT_EQ(readFile(folder / item.name), item.name);
                break;
            case Kind::folder:
                EXPECT_EQ(readFile(folder / item.name / "inside"), "the user's");
                break;
            case Kind::link:
                EXPECT_EQ(fs::read_symlink(folder / item.name), "notes.txt");
                break;
            }
        }
    }
}

// Pins the written format as well as the round trip: sorted keys, no line breaks or padding, and
// the same bytes when the same snapshot is saved again.
TEST(JSONTransferQueueStore, SavesCompactSortedJSONThatLoadsBackExactly) {
    TemporaryDirectory folder;
    const auto path = folder / "data" / "Quillmere" / "transfers.json";
    JSONTransferQueueStore store(path);
    const TransferQueueSnapshot snapshot = sampleSnapshot();
    // Neither data nor the folder below it exists yet, so saving has to create both.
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
    // Exact comparison of the doubles is intended; a date rounded while writing would fail here.
    EXPECT_EQ(loaded->jobs[0].state.retry()->at.timeIntervalSinceReferenceDate, 789012345.678901234);

    store.save(snapshot);
    // The second save replaces an existing file, where the first created one.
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
    // The unknown note key doesn't make loading fail, but it has no place in the snapshot, so the
    // next save can't write it back.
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
    // JSON has no way to write NaN, so the snapshot can't be turned into text.
    unwritable.jobs[0].state = TransferState::waitingToRetry(Date{std::nan("")}, RetryReason::stalled);
    EXPECT_THROW(store.save(unwritable), std::invalid_argument);
    EXPECT_THROW(JSONTransferQueueStore(folder / "new" / "transfers.json").save(unwritable),
                 std::invalid_argument);
    // The folder would exist if the store had prepared the path before encoding the snapshot.
    EXPECT_FALSE(fs::exists(folder / "new"));
    EXPECT_EQ(readFile(path), before);

    // A folder that cannot be created.
    EXPECT_THROW(JSONTransferQueueStore(path / "below-a-file.json").save(sampleSnapshot()),
                 fs::filesystem_error);
    // The parent folder asked for was transfers.json itself, a regular file; the attempt must
    // neither replace nor alter it.
    EXPECT_EQ(readFile(path), before);
}

} // namespace
} // namespace quillmere
