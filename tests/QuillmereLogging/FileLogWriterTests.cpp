/*
 * Drives FileLogWriter through a fixture that supplies the clock, the queue, the stored
 * preferences and a temporary log directory. A record passed to append() counts as pending until
 * the queue has written it to the file of its UTC day, so tests call flush() or fetchStatus()
 * before they look at the disk. A QueueGate holds the queue back where a test needs records to
 * stay pending. The cases cover order, the pending limit, the on/off switch, retention, failed
 * writes, shut-down and late configuration.
 */
#include "LoggingTestSupport.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereLogging/FileLogWriter.h"
#include "QuillmereLogging/LogFiles.h"
#include "QuillmereLogging/SystemLog.h"

#include <gtest/gtest.h>
#include <map>
#include <thread>

namespace quillmere {
namespace {

using testing::utc;

// Converted once to std::string, since the tests use the keys in maps as well as in calls to the
// stored preferences.
const std::string enabledKey(FileLogWriter::enabledKey);
const std::string enabledAtKey(FileLogWriter::enabledAtKey);
const std::string previousEnabledKey(FileLogWriter::previousEnabledKey);
const std::string previousEnabledAtKey(FileLogWriter::previousEnabledAtKey);

// Lets a test use AppLogger without anything reaching the real system log.
class SilentSystemLog final : public SystemLog {
public:
    void write(LogLevel, std::string_view, std::string_view, const std::source_location&) override {}
};

// The newline is part of the record, because append() writes the text as given. Sizes follow from
// that: record("one") is 14 + 3 + 1 = 18 bytes.
std::string record(const std::string& text) {
    return "[INFO] [test] " + text + "\n";
}

class FileLogWriterTest : public ::testing::Test {
protected:
    testing::WriterFixture fixture;
};

TEST_F(FileLogWriterTest, RecordsOfManyThreadsArriveCompleteAndInOrder) {
    auto writer = fixture.makeEnabledWriter();
    AppLogger logger("transfers", writer, std::make_shared<SilentSystemLog>());
    // Few enough that all of them fit under the pending limit however far the writer lags.
    constexpr int threadCount = 8;
    // 8 × 1000 records share the 4,194,304 bytes of the limit, about 524 bytes for each, far more
    // than one of these lines takes.
    constexpr int recordsPerThread = 1000;
    {
        // The threads join at the end of this block, so each record has been handed over before
        // flush() is called.
        std::vector<std::jthread> threads;
        for (int thread = 0; thread < threadCount; ++thread) {
            threads.emplace_back([&, thread] {
                for (int index = 0; index < recordsPerThread; ++index) {
                    logger.info("Progress thread=" + std::to_string(thread) +
                                " index=" + std::to_string(index) + " padding=" + std::string(40, 'x'));
                }
            });
        }
    }
    writer->flush();

    // Holds the index expected next for each thread, starting at 0. Threads may interleave freely,
    // but each one's lines must count up without gaps: after 5, a 7 fails because 6 was expected.
    std::map<int, int> nextIndex;
    const auto lines = testing::linesOf(fixture.dayFile("2024-03-01"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threadCount * recordsPerThread));
    for (const auto& line : lines) {
        int thread = -1;
        int index = -1;
        ASSERT_TRUE(line.starts_with("[INFO] [transfers] 2024-03-01 12:00:00.000000+0000 [")) << line;
        ASSERT_TRUE(line.ends_with(" padding=" + std::string(40, 'x'))) << line;
        ASSERT_EQ(
            std::sscanf(line.c_str() + line.find("Progress"), "Progress thread=%d index=%d", &thread, &index),
            2);
        EXPECT_EQ(index, nextIndex[thread]) << "thread " << thread;
        nextIndex[thread] = index + 1;
    }
    EXPECT_EQ(writer->pendingBytes(), 0);
    EXPECT_EQ(writer->droppedRecords(), 0);
}

TEST_F(FileLogWriterTest, PendingLimitDropsAndCountsRecordsBeyondIt) {
    auto writer = fixture.makeEnabledWriter();
    const Date now = fixture.clock->now();
    // While the queue is held nothing is written and no pending bytes are freed, which makes the
    // sums below exact.
    testing::QueueGate gate(*fixture.queue);

    // Takes 4,194,000 bytes and leaves 304 of the 4,194,304.
    writer->append(std::string(4'194'000 - 1, 'a') + "\n", now);
    // A record that doesn't fit is dropped whole, yet it doesn't block the queue for a smaller one
    // after it.
    writer->append(std::string(305, 'b'), now); // one byte past the limit
    EXPECT_EQ(writer->droppedRecords(), 1);
    writer->append(std::string(303, 'c') + "\n", now); // exactly at the limit
    EXPECT_EQ(writer->pendingBytes(), FileLogWriter::pendingLimit);
    // With no byte left, even a single character is dropped.
    writer->append("d", now);
    EXPECT_EQ(writer->droppedRecords(), 2);

    gate.release();
    writer->flush();
    EXPECT_EQ(writer->pendingBytes(), 0);
    const std::string contents = testing::contentsOf(fixture.dayFile("2024-03-01"));
    // 4,194,000 + 304 bytes, so no part of a dropped record reached the file.
    EXPECT_EQ(contents.size(), 4'194'304u);
    EXPECT_EQ(contents.find('b'), std::string::npos);
    EXPECT_EQ(contents.back(), '\n');
    EXPECT_EQ(writer->fetchStatus().lastError,
              "Skipped 2 log entries because disk writes could not keep up.");

    // Space frees up as records are written.
    writer->append(record("after"), now);
    writer->flush();
    // The new record was accepted, and the count of earlier drops is not reset by it.
    EXPECT_EQ(writer->droppedRecords(), 2);
}

TEST_F(FileLogWriterTest, RecordsAreIgnoredWithoutCountingWhileOffOrUnavailable) {
    auto off = fixture.makeWriter();
    off->append(record("while off"), fixture.clock->now());
    off->flush();
    // A record ignored because logging is off is not a lost one, so it must not show up as a drop.
    EXPECT_EQ(off->droppedRecords(), 0);
    EXPECT_FALSE(std::filesystem::exists(fixture.dayFile("2024-03-01")));

    testing::WriterFixture other;
    other.defaults->set(enabledKey, true);
    auto unavailable = other.makeWriter("Both folders exist.");
    EXPECT_TRUE(unavailable->isEnabled()); // reports what is stored
    unavailable->append(record("while unavailable"), other.clock->now());
    // Without a usable directory the switch does nothing, so the user's stored choice survives
    // until the folder problem is solved.
    unavailable->setEnabled(false);
    EXPECT_TRUE(unavailable->isEnabled());
    EXPECT_EQ(other.defaults->boolValue(enabledKey), true);
    EXPECT_EQ(unavailable->fetchStatus(), (LogFileStatus{0, 0, "Both folders exist."}));
    EXPECT_FALSE(std::filesystem::exists(other.directory));
}

TEST_F(FileLogWriterTest, RecordWrittenJustBeforeSwitchingOffIsOnDisk) {
    auto writer = fixture.makeEnabledWriter();
    testing::QueueGate gate(*fixture.queue);
    writer->append(record("File logging disabled by user"), fixture.clock->now());
    // Whether a record is kept is decided when it is appended, not when it is written. The first
    // one is still waiting here and must reach the disk, while the next one comes too late.
    writer->setEnabled(false);
    writer->append(record("after the switch"), fixture.clock->now());
    gate.release();
    writer->flush();
    EXPECT_EQ(testing::contentsOf(fixture.dayFile("2024-03-01")), record("File logging disabled by user"));

    writer->setEnabled(true);
    writer->append(record("File logging enabled by user"), fixture.clock->now());
    writer->flush();
    // Switching on again goes on with the same day's file, so the earlier record is still there.
    EXPECT_EQ(testing::linesOf(fixture.dayFile("2024-03-01")).size(), 2u);
}

TEST_F(FileLogWriterTest, SwitchIsStoredWithItsTimeAndRepeatingItChangesNothing) {
    auto writer = fixture.makeWriter();
    EXPECT_FALSE(writer->isEnabled());
    EXPECT_EQ(writer->enabledAt(), std::nullopt);

    const Date firstOn = fixture.clock->now();
    writer->setEnabled(true);
    EXPECT_TRUE(writer->isEnabled());
    EXPECT_EQ(writer->enabledAt(), firstOn);
    EXPECT_EQ(fixture.defaults->boolValue(enabledKey), true);
    EXPECT_EQ(fixture.defaults->dateValue(enabledAtKey), firstOn);

    // Moves the clock so that a time taken anew would differ from firstOn.
    fixture.clock->advance(std::chrono::seconds(60));
    fixture.defaults->remove(enabledAtKey); // a second write would put it back
    writer->setEnabled(true);
    // The time now comes from the writer's own memory, as the stored one was just removed.
    EXPECT_EQ(writer->enabledAt(), firstOn);
    EXPECT_FALSE(fixture.defaults->object(enabledAtKey).has_value());

    writer->setEnabled(false);
    EXPECT_FALSE(writer->isEnabled());
    // Switching off forgets the time both in the writer and in the stored preferences.
    EXPECT_EQ(writer->enabledAt(), std::nullopt);
    EXPECT_EQ(fixture.defaults->boolValue(enabledKey), false);
    EXPECT_FALSE(fixture.defaults->object(enabledAtKey).has_value());
}

TEST(FileLogWriterPreferences, OlderKeysAreCopiedOnlyWhereTheNewOnesAreAbsent) {
    const Date earlier = utc("2024-02-01 08:00:00.000000");
    const Date later = utc("2024-02-20 08:00:00.000000");
    // stored is put in place before the writer is made, enabled and enabledAt are what it must
    // then report, and afterwards is the state of all four keys. A key missing from afterwards
    // must not exist.
    struct Case {
        const char* name;
        std::map<std::string, UserDefaultsValue> stored;
        bool enabled;
        std::optional<Date> enabledAt;
        std::map<std::string, UserDefaultsValue> afterwards;
    };
    // Each key is looked at by itself. In the second case the new switch exists and stays false,
    // but the new time is absent and is copied from the older key; enabledAt is still empty
    // because logging is off. The older keys are left where they are.
    const Case cases[] = {
        {"only the older keys",
         {{previousEnabledKey, true}, {previousEnabledAtKey, earlier}},
         true,
         earlier,
         {{enabledKey, true},
          {enabledAtKey, earlier},
          {previousEnabledKey, true},
          {previousEnabledAtKey, earlier}}},
        {"both: the older ones are ignored",
         {{enabledKey, false}, {previousEnabledKey, true}, {previousEnabledAtKey, earlier}},
         false,
         std::nullopt,
         {{enabledKey, false},
          {enabledAtKey, earlier},
          {previousEnabledKey, true},
          {previousEnabledAtKey, earlier}}},
        {"on without a time", {{enabledKey, true}}, true, std::nullopt, {{enabledKey, true}}},
        {"a time while off is kept but not used",
         {{enabledKey, false}, {enabledAtKey, later}},
         false,
         std::nullopt,
         {{enabledKey, false}, {enabledAtKey, later}}},
        {"a time of the wrong type",
         {{enabledKey, true}, {enabledAtKey, std::string("yesterday")}},
         true,
         std::nullopt,
         {{enabledKey, true}, {enabledAtKey, std::string("yesterday")}}},
        {"nothing stored", {}, false, std::nullopt, {}},
    };
    for (const auto& item : cases) {
        // A fixture for each case keeps the keys of one from leaking into the next.
        testing::WriterFixture fixture;
        for (const auto& [key, value] : item.stored) {
            fixture.defaults->set(key, value);
        }
        auto writer = fixture.makeWriter();
        EXPECT_EQ(writer->isEnabled(), item.enabled) << item.name;
        EXPECT_EQ(writer->enabledAt(), item.enabledAt) << item.name;
        for (const auto& key : {enabledKey, enabledAtKey, previousEnabledKey, previousEnabledAtKey}) {
            const auto expected = item.afterwards.find(key);
            const auto actual = fixture.defaults->object(key);
            // Works in both directions: a key that went missing fails, and so does one that was
            // added.
            EXPECT_EQ(actual.has_value(), expected != item.afterwards.end()) << item.name << ": " << key;
            if (actual && expected != item.afterwards.end()) {
                EXPECT_TRUE(*actual == expected->second) << item.name << ": " << key;
            }
        }
    }
}

TEST_F(FileLogWriterTest, RecordsGoToTheFileOfTheirOwnUTCDay) {
    auto writer = fixture.makeEnabledWriter();
    AppLogger logger("app", writer, std::make_shared<SilentSystemLog>());
    fixture.clock->setNow(utc("2024-03-01 23:59:59.999999"));
    logger.info("last of the day");
    // Just two microseconds later, but on the next UTC day, so the record belongs in another file.
    fixture.clock->setNow(utc("2024-03-02 00:00:00.000001"));
    logger.info("first of the next");
    // A clock set back writes to the earlier day's file again.
    fixture.clock->setNow(utc("2024-03-01 23:00:00.000000"));
    logger.info("clock set back");
    writer->flush();

    const auto first = testing::linesOf(fixture.dayFile("2024-03-01"));
    const auto second = testing::linesOf(fixture.dayFile("2024-03-02"));
    // Must stop the test on a mismatch, since the lines are indexed below.
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].find("2024-03-01 23:59:59.999999+0000"), std::string::npos);
    EXPECT_NE(second[0].find("2024-03-02 00:00:00.000001+0000 "), std::string::npos);
    // Lines stand in the order they were logged, so the one stamped 23:00 follows the one stamped
    // 23:59.
    EXPECT_NE(first[1].find("clock set back"), std::string::npos);
}

TEST_F(FileLogWriterTest, NewFilesArePrivateAndExistingOnesKeepTheirPermissions) {
    const mode_t previousMask = ::umask(0); // the modes must not depend on a lenient umask
    auto writer = fixture.makeEnabledWriter();
    writer->append(record("one"), fixture.clock->now());
    // The files are created when the queue gets to the record, so it has to be done before the
    // mask is restored.
    writer->flush();
    ::umask(previousMask);
    EXPECT_EQ(testing::permissionsOf(fixture.directory), 0700u);
    EXPECT_EQ(testing::permissionsOf(fixture.dayFile("2024-03-01")), 0600u);

    testing::WriterFixture other;
    std::filesystem::create_directories(other.directory);
    ::chmod(other.directory.c_str(), 0750);
    testing::writeText(other.dayFile("2024-03-01"), record("earlier"));
    ::chmod(other.dayFile("2024-03-01").c_str(), 0640);
    auto existing = other.makeEnabledWriter();
    existing->append(record("appended"), other.clock->now());
    existing->flush();
    // 0750 and 0640 differ from the 0700 and 0600 given to new items, so a writer that reset the
    // modes would be caught.
    EXPECT_EQ(testing::permissionsOf(other.directory), 0750u);
    EXPECT_EQ(testing::permissionsOf(other.dayFile("2024-03-01")), 0640u);
    EXPECT_EQ(testing::contentsOf(other.dayFile("2024-03-01")), record("earlier") + record("appended"));
}

TEST_F(FileLogWriterTest, FilesOfDaysBeforeTheRetentionAreDeletedAtStartAndWhenADayOpens) {
    std::filesystem::create_directories(fixture.directory);
    // Two names are log files that will have expired, one of them with the older prefix. The .bak
    // file carries an old date but is not named like a log file, so it has to stay, as do the
    // notes.
    const char* names[] = {"quillmere-2024-02-29.log", "quillmore-2024-01-15.log", "quillmere-2024-03-01.log",
                           "quillmere-2020-01-01.log.bak", "notes.txt"};
    for (const char* name : names) {
        testing::writeText(fixture.directory / name, "x\n");
    }
    // Seen from 31 March, 1 March is 30 days back and is kept, while 29 February is 31 days back
    // and is deleted.
    fixture.clock->setNow(utc("2024-03-31 12:00:00.000000"));
    auto writer = fixture.makeEnabledWriter(); // prunes right away, also while off
    writer->flush();
    EXPECT_EQ(
        testing::fileNamesIn(fixture.directory),
        (std::vector<std::string>{"notes.txt", "quillmere-2020-01-01.log.bak", "quillmere-2024-03-01.log"}));

    // A day later the first of March has expired; opening the new day's file deletes it.
    fixture.clock->setNow(utc("2024-04-01 00:00:00.500000"));
    // Now 1 March is 31 days back as well. Deletion runs when the record opens the new day's file,
    // without a new writer.
    writer->append(record("new day"), fixture.clock->now());
    writer->flush();
    EXPECT_EQ(
        testing::fileNamesIn(fixture.directory),
        (std::vector<std::string>{"notes.txt", "quillmere-2020-01-01.log.bak", "quillmere-2024-04-01.log"}));
}

TEST_F(FileLogWriterTest, ExpiredFileThatCannotBeDeletedDoesNotStopLogging) {
    std::filesystem::create_directories(fixture.directory);
    for (const char* name :
         {"quillmere-2024-01-01.log", "quillmere-2024-01-02.log", "quillmere-2024-01-03.log"}) {
        testing::writeText(fixture.directory / name, "old\n");
    }
    const auto stuck = fixture.directory / "quillmere-2024-01-02.log";
    // Takes the place of the normal deletion and fails for one file of three. The other two must
    // still go, which shows that one failure doesn't end the clean-up.
    auto writer = fixture.makeWriter(std::nullopt, [&](const std::filesystem::path& file) {
        if (file == stuck) {
            throw std::system_error(EBUSY, std::generic_category(), "delete log file");
        }
        removeLogFile(file);
    });
    writer->setEnabled(true);
    writer->append(record("still logged"), fixture.clock->now());
    writer->flush();

    EXPECT_EQ(testing::contentsOf(fixture.dayFile("2024-03-01")), record("still logged"));
    EXPECT_EQ(testing::fileNamesIn(fixture.directory),
              (std::vector<std::string>{"quillmere-2024-01-02.log", "quillmere-2024-03-01.log"}));
    // EBUSY is 16 on Linux. The record was written all the same, and that success doesn't hide the
    // failed deletion.
    EXPECT_EQ(writer->fetchStatus().lastError,
              "Could not write or read log files: std::system_error domain=generic code=16");
}

TEST_F(FileLogWriterTest, FailedWriteIsRecordedAndTheNextRecordTriesAgain) {
    auto writer = fixture.makeEnabledWriter();
    // Lets the work queued at start finish before the folder is replaced. remove() would fail on a
    // folder with files in it, so no record may be written before this point.
    writer->flush();
    std::filesystem::remove(fixture.directory);
    testing::writeText(fixture.directory, "a file where the folder belongs");

    writer->append(record("lost"), fixture.clock->now());
    // No flush() is needed, as the status already takes in the records appended before it.
    const auto failed = writer->fetchStatus();
    // 20 is ENOTDIR on Linux, the result of a plain file standing where a folder is needed.
    EXPECT_EQ(failed.lastError,
              "Could not write or read log files: std::system_error domain=generic code=20");

    std::filesystem::remove(fixture.directory);
    writer->append(record("written"), fixture.clock->now());
    // One file of 14 + 7 + 1 = 22 bytes and no error: a write that works clears the earlier
    // failure, but the lost record is not tried again.
    EXPECT_EQ(writer->fetchStatus(),
              (LogFileStatus{1, static_cast<std::int64_t>(record("written").size()), {}}));
    EXPECT_EQ(testing::contentsOf(fixture.dayFile("2024-03-01")), record("written"));
}

TEST_F(FileLogWriterTest, FlushReturnsOnlyAfterEveryEarlierRecordIsWritten) {
    auto writer = fixture.makeEnabledWriter();
    testing::QueueGate gate(*fixture.queue);
    for (int index = 0; index < 100; ++index) {
        writer->append(record("line " + std::to_string(index)), fixture.clock->now());
    }
    std::atomic<bool> flushed = false;
    // flush() blocks while the gate is closed, so calling it on this thread would never get as far
    // as the release.
    std::jthread flusher([&] {
        writer->flush();
        flushed = true;
    });
    // Gives a flush() that returns too early time to show itself. A slow machine can't make the
    // check fail, because the gate is still closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(flushed);
    gate.release();
    flusher.join();
    EXPECT_TRUE(flushed);
    EXPECT_EQ(testing::linesOf(fixture.dayFile("2024-03-01")).size(), 100u);
}

TEST_F(FileLogWriterTest, ShutDownWritesWhatIsQueuedAndIgnoresLaterRecords) {
    auto writer = fixture.makeEnabledWriter();
    {
        testing::QueueGate gate(*fixture.queue);
        writer->append(record("queued before shut-down"), fixture.clock->now());
        // The queue is still held when shutDown() is called, so another thread has to open it.
        // Declared after the gate, this thread is joined before the gate is destroyed.
        std::jthread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gate.release();
        });
        writer->shutDown();
    }
    writer->append(record("too late"), fixture.clock->now());
    writer->flush();
    // After shut-down the status is empty although a log file exists on disk.
    EXPECT_EQ(writer->fetchStatus(), LogFileStatus{});
    // Deleting logs is an explicit request, so it fails loudly here where append() is merely
    // ignored.
    EXPECT_THROW(writer->removeAllLogs(), std::system_error);
    EXPECT_EQ(testing::contentsOf(fixture.dayFile("2024-03-01")), record("queued before shut-down"));
}

TEST(FileLogWriterConfiguration, AnUnconfiguredWriterIsConfiguredOnce) {
    testing::WriterFixture fixture;
    fixture.defaults->set(enabledKey, true);
    FileLogWriter writer(FileLogWriterOptions{fixture.clock, fixture.queue, {}});
    writer.append(record("before"), fixture.clock->now());
    writer.setEnabled(true);
    // Logging is switched on in the stored preferences, but the writer doesn't know them yet, and
    // the setEnabled() call above has no effect either.
    EXPECT_FALSE(writer.isEnabled());

    EXPECT_TRUE(writer.configure({fixture.directory, fixture.defaults, std::nullopt}));
    // The second call is turned down and the first directory stays in use.
    EXPECT_FALSE(writer.configure({fixture.temporary / "elsewhere", fixture.defaults, std::nullopt}));
    EXPECT_EQ(writer.directory(), fixture.directory);
    EXPECT_TRUE(writer.isEnabled());
    writer.append(record("after"), fixture.clock->now());
    writer.flush();
    // The record appended before configuration was not saved up for later.
    EXPECT_EQ(testing::contentsOf(fixture.dayFile("2024-03-01")), record("after"));
}

} // namespace
} // namespace quillmere
