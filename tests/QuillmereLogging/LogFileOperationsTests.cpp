/*
 * Exercises the writer's folder operations: listing log files, reporting status, deleting, and
 * copying day files into a snapshot. Tests plant files or append records, then compare folder
 * contents and reported status. Writes run on a queue that a QueueGate can hold, which lets a test
 * fill the pending limit or change the folder before a write happens. The gate has to open before
 * a result that depends on those writes can be checked.
 */
#include "LoggingTestSupport.h"
#include "QuillmereLogging/FileLogWriter.h"
#include "QuillmereLogging/LogFiles.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::utc;

// Carries no timestamp: append gets the time as its own argument and the text is written as it
// stands.
std::string record(const std::string& text) {
    return "[INFO] [test] " + text + "\n";
}

class LogFileOperationsTest : public ::testing::Test {
protected:
    testing::WriterFixture fixture;

    void SetUp() override { std::filesystem::create_directories(fixture.directory); }
    void put(const std::string& name, const std::string& contents = "x\n") {
        testing::writeText(fixture.directory / name, contents);
    }
};

// Two prefixes are accepted, quillmere and quillmore. The other names fail through a capital, a
// one-digit month, an added suffix or prefix, a different spelling or a letter in the day. Order
// follows the name and not the date, so quillmore-2024-03-01 comes after quillmere-2024-03-02.
TEST_F(LogFileOperationsTest, OnlyRegularFilesWithLogFileNamesAreLogFilesInNameOrder) {
    for (const char* name :
         {"quillmere-2024-03-02.log", "quillmore-2024-03-01.log", "quillmere-2024-02-28.log",
          "Quillmere-2024-03-01.log", "quillmere-2024-3-01.log", "quillmere-2024-03-01.log.gz",
          "xquillmere-2024-03-01.log", "quillmare-2024-03-01.log", "quillmere-2024-03-0a.log"}) {
        put(name);
    }
    // A matching name is not enough: a folder is passed over, and so is a link, even though its
    // target is a log file.
    std::filesystem::create_directory(fixture.directory / "quillmere-2024-03-03.log");
    std::filesystem::create_symlink(fixture.directory / "quillmere-2024-03-02.log",
                                    fixture.directory / "quillmere-2024-03-04.log");

    std::vector<std::string> names;
    for (const auto& file : FileLogWriter::logFiles(fixture.directory)) {
        EXPECT_EQ(file.parent_path(), fixture.directory);
        names.push_back(file.filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"quillmere-2024-02-28.log", "quillmere-2024-03-02.log",
                                               "quillmore-2024-03-01.log"}));
    // A missing folder counts as empty, whereas a path that is not a folder throws.
    EXPECT_TRUE(FileLogWriter::logFiles(fixture.temporary / "missing").empty());
    EXPECT_THROW(FileLogWriter::logFiles(fixture.directory / "quillmere-2024-03-02.log"), std::system_error);
}

TEST_F(LogFileOperationsTest, StatusCountsLogFilesAndNamesTheCurrentProblem) {
    put("quillmere-2024-03-01.log", "12345");
    put("quillmore-2024-02-20.log", "123");
    put("notes.txt", "not counted");
    auto writer = fixture.makeEnabledWriter();
    EXPECT_EQ(writer->fetchStatus(), (LogFileStatus{2, 8, std::nullopt}));

    // Dropped records show only while no file error is set.
    testing::QueueGate gate(*fixture.queue);
    // With the queue held, this one record takes up the whole pending limit, so the three after it
    // are dropped.
    writer->append(std::string(FileLogWriter::pendingLimit, 'a'), fixture.clock->now());
    for (int index = 0; index < 3; ++index) {
        writer->append(record("dropped"), fixture.clock->now());
    }
    // The swap happens before the held write runs, so that write meets a plain file where the
    // folder should be. Code 20 is ENOTDIR, and this file error hides the drop count.
    std::filesystem::rename(fixture.directory, fixture.temporary / "moved");
    testing::writeText(fixture.directory, "in the way");
    gate.release();
    EXPECT_EQ(writer->fetchStatus().lastError,
              "Could not write or read log files: std::system_error domain=generic code=20");

    std::filesystem::remove(fixture.directory);
    // After a successful write the file error is gone and the drop count shows again. The planted
    // files left with the renamed folder, so the new day file is the one counted.
    writer->append(record("written"), fixture.clock->now());
    const auto status = writer->fetchStatus();
    EXPECT_EQ(status.fileCount, 1);
    EXPECT_EQ(status.lastError, "Skipped 3 log entries because disk writes could not keep up.");
}

TEST_F(LogFileOperationsTest, StatusOfAMissingOrUnreadableFolder) {
    auto writer = fixture.makeWriter();
    writer->flush();
    std::filesystem::remove_all(fixture.directory);
    EXPECT_EQ(writer->fetchStatus(), (LogFileStatus{0, 0, std::nullopt}));

    // Nothing is appended here, so the error comes from reading the folder for the status.
    testing::writeText(fixture.directory, "not a folder");
    const auto status = writer->fetchStatus();
    EXPECT_EQ(
        status,
        (LogFileStatus{0, 0, "Could not write or read log files: std::system_error domain=generic code=20"}));
}

TEST_F(LogFileOperationsTest, RemoveAllLogsDeletesEveryLogFileAndClearsTheProblems) {
    put("quillmere-2024-02-28.log");
    put("quillmore-2024-02-27.log");
    put("notes.txt");
    auto writer = fixture.makeEnabledWriter();
    writer->append(record("open file"), fixture.clock->now());
    {
        // The gate opens at the end of this block, leaving removeAllLogs with an open day file and
        // a dropped record to clear.
        testing::QueueGate gate(*fixture.queue);
        writer->append(std::string(FileLogWriter::pendingLimit, 'a'), fixture.clock->now());
        writer->append(record("dropped"), fixture.clock->now());
    }
    writer->removeAllLogs();
    EXPECT_EQ(writer->fetchStatus(), (LogFileStatus{0, 0, std::nullopt}));
    EXPECT_EQ(writer->droppedRecords(), 0);
    EXPECT_TRUE(writer->isEnabled());
    EXPECT_EQ(testing::fileNamesIn(fixture.directory), std::vector<std::string>{"notes.txt"});

    // Deletion must also let go of the open day file, or this record would go to the unlinked file
    // and the folder would show none.
    writer->append(record("after deletion"), fixture.clock->now());
    writer->flush();
    EXPECT_EQ(testing::contentsOf(fixture.dayFile("2024-03-01")), record("after deletion"));

    std::filesystem::remove_all(fixture.directory);
    EXPECT_NO_THROW(writer->removeAllLogs());
}

TEST_F(LogFileOperationsTest, RemoveAllLogsStopsAtTheFirstFileThatCannotBeDeleted) {
    for (const char* name :
         {"quillmere-2024-02-01.log", "quillmere-2024-02-02.log", "quillmere-2024-02-03.log"}) {
        put(name);
    }
    const auto stuck = fixture.directory / "quillmere-2024-02-02.log";
    // Replaces the delete step and fails for the second file in name order. The first is gone by
    // then and the third is not tried; EPERM appears as code 1.
    auto writer = fixture.makeWriter(std::nullopt, [&](const std::filesystem::path& file) {
        if (file == stuck) {
            throw std::system_error(EPERM, std::generic_category(), "delete log file");
        }
        removeLogFile(file);
    });
    EXPECT_THROW(writer->removeAllLogs(), std::system_error);
    EXPECT_EQ(testing::fileNamesIn(fixture.directory),
              (std::vector<std::string>{"quillmere-2024-02-02.log", "quillmere-2024-02-03.log"}));
    EXPECT_EQ(writer->fetchStatus().lastError,
              "Could not write or read log files: std::system_error domain=generic code=1");
}

TEST_F(LogFileOperationsTest, SnapshotCopiesWholeDayFilesOfTheRange) {
    for (const char* day : {"2024-02-29", "2024-03-01", "2024-03-02", "2024-03-03", "2024-03-04"}) {
        put(std::string("quillmere-") + day + ".log", std::string(day) + "\n");
    }
    put("quillmore-2024-03-02.log", "older prefix\n");
    auto writer = fixture.makeWriter();
    const auto ranged = fixture.temporary / "ranged";
    // Selection is by day and not by entry: the range starts at 10:00, yet the whole file of
    // 2024-03-01 is copied. Contents are not filtered, so even a bare date passes through.
    writer->snapshot(ranged, utc("2024-03-01 10:00:00.000000"), utc("2024-03-03 05:00:00.000000"));
    EXPECT_EQ(testing::fileNamesIn(ranged),
              (std::vector<std::string>{"quillmere-2024-03-01.log", "quillmere-2024-03-02.log",
                                        "quillmere-2024-03-03.log", "quillmore-2024-03-02.log"}));
    EXPECT_EQ(testing::contentsOf(ranged / "quillmere-2024-03-03.log"), "2024-03-03\n");

    const auto unbounded = fixture.temporary / "unbounded" / "nested";
    writer->snapshot(unbounded, std::nullopt, utc("2024-03-03 05:00:00.000000"));
    EXPECT_EQ(testing::fileNamesIn(unbounded).size(), 5u);
    EXPECT_FALSE(std::filesystem::exists(unbounded / "quillmere-2024-03-04.log"));
}

TEST_F(LogFileOperationsTest, SnapshotRightAfterAnAppendHoldsThatRecord) {
    auto writer = fixture.makeEnabledWriter();
    testing::QueueGate gate(*fixture.queue);
    writer->append(record("just appended"), fixture.clock->now());
    // The record can reach the snapshot once the queue runs, so another thread opens the gate
    // while this one is inside snapshot. Declared after gate, the thread is joined before gate is
    // destroyed.
    std::jthread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.release();
    });
    const auto destination = fixture.temporary / "snapshot";
    writer->snapshot(destination, std::nullopt, fixture.clock->now());
    EXPECT_EQ(testing::contentsOf(destination / "quillmere-2024-03-01.log"), record("just appended"));

    // The day file stays open: the next record still lands in it.
    writer->append(record("next"), fixture.clock->now());
    writer->flush();
    EXPECT_EQ(testing::linesOf(fixture.dayFile("2024-03-01")).size(), 2u);
}

TEST_F(LogFileOperationsTest, SnapshotFailsOnANameThatIsTakenAndRecordsTheError) {
    put("quillmere-2024-03-01.log");
    auto writer = fixture.makeWriter();
    const auto destination = fixture.temporary / "snapshot";
    std::filesystem::create_directories(destination);
    testing::writeText(destination / "quillmere-2024-03-01.log", "already here");
    // A file already at the destination is kept and not overwritten; code 17 is EEXIST.
    EXPECT_THROW(writer->snapshot(destination, std::nullopt, fixture.clock->now()), std::system_error);
    EXPECT_EQ(testing::contentsOf(destination / "quillmere-2024-03-01.log"), "already here");
    const auto lastError = writer->fetchStatus().lastError;
    ASSERT_TRUE(lastError.has_value());
    EXPECT_TRUE(lastError->starts_with("Could not write or read log files: ")) << *lastError;
    EXPECT_NE(lastError->find("code=17"), std::string::npos) << *lastError;

    std::filesystem::remove_all(fixture.directory);
    const auto empty = fixture.temporary / "empty";
    // With no log folder the snapshot still creates its destination and leaves it empty.
    writer->snapshot(empty, std::nullopt, fixture.clock->now());
    EXPECT_TRUE(std::filesystem::is_directory(empty));
    EXPECT_TRUE(testing::fileNamesIn(empty).empty());
}

} // namespace
} // namespace quillmere
