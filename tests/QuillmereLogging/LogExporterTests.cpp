/*
 * Runs log exports against real folders and reads the finished ZIP archives back with libzip. The
 * export tests plant day files in the writer's folder, obtain a writer on first use, export a time
 * range and compare the archive with expected text. Failure tests check the error raised and what
 * remains on disk. Because the writer is created late, settings and folder changes it should meet
 * at creation must come before the first call that needs it. Two plain tests at the end cover
 * range validation and the preset durations.
 */
#include "LoggingTestSupport.h"
#include "QuillmereCore/CancellationError.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereLogging/LogExporter.h"
#include "QuillmereLogging/LogMessageText.h"

#include <gtest/gtest.h>
#include <map>
#include <zip.h>

namespace quillmere {
namespace {

using testing::utc;

// "[INFO] [downloads] <timestamp> [file.cpp:1] f → <message>"
std::string entry(const std::string& time, const std::string& message,
                  const std::string& category = "downloads") {
    // fileLogLine supplies the level, the category and the closing line feed, so results can be
    // joined into a whole day file. The message "inside" at noon gives [INFO] [downloads]
    // 2024-03-01 12:00:00.000000+0000 [Worker.cpp:12] run → inside.
    return fileLogLine(LogLevel::info, category,
                       formatLogTimestamp(utc(time)) + " [Worker.cpp:12] run \u2192 " + message);
}

// Every entry of a ZIP archive with its contents; folders end with "/".
std::map<std::string, std::string> readArchive(const std::filesystem::path& path) {
    int error = 0;
    // ZIP_CHECKCONS asks libzip for stricter consistency checks, so a badly assembled archive
    // fails to open.
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    // A fatal ASSERT needs a function returning void, so the failure is recorded here and the null
    // check below ends the read.
    EXPECT_NE(archive, nullptr) << "libzip error " << error;
    std::map<std::string, std::string> entries;
    if (archive == nullptr) {
        return entries;
    }
    for (zip_int64_t index = 0; index < zip_get_num_entries(archive, 0); ++index) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat);
        std::string contents(stat.size, '\0');
        if (stat.size > 0) {
            zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
            EXPECT_EQ(zip_fread(file, contents.data(), stat.size), static_cast<zip_int64_t>(stat.size));
            zip_fclose(file);
        }
        entries[stat.name] = contents;
    }
    zip_close(archive);
    return entries;
}

// Gives each test its own folders, a fixed clock and a writer made on demand. Member order
// matters: destination is built from fixture, and writer, declared after fixture, drops its
// reference before the fixture is destroyed.
class LogExporterTest : public ::testing::Test {
protected:
    testing::WriterFixture fixture;
    std::shared_ptr<FileLogWriter> writer;
    std::filesystem::path destination = fixture.temporary / "out" / "logs.zip";

    void SetUp() override {
        std::filesystem::create_directories(fixture.directory);
        std::filesystem::create_directories(destination.parent_path());
        fixture.clock->setNow(utc("2024-03-03 18:00:00.000000"));
    }
    void put(const std::string& day, const std::string& contents) {
        testing::writeText(fixture.dayFile(day), contents);
    }
    // Creates the writer at the first call and returns the same one afterwards. The delay lets a
    // test set the enabled flag or replace the log folder first; the sharing lets it read an error
    // that an earlier export left in the writer.
    FileLogWriter& theWriter() {
        if (!writer) {
            writer = fixture.makeWriter();
        }
        return *writer;
    }
    // A missing start means no lower bound. Both ends belong to the range, and a start after the
    // end throws from LogTimeRange before the exporter runs.
    LogExportResult exportRange(std::optional<std::string> start, const std::string& end,
                                std::string_view report = "Summary line") {
        return LogExporter::exportLogs(
            theWriter(), LogTimeRange(start ? std::optional(utc(*start)) : std::nullopt, utc(end)), report,
            destination);
    }
};

// Four entries survive: one exactly at the start, one inside and two at the end instant. The
// malformed lines with a 2024-03-01 date show 11:00, well inside the range, so their form and not
// their time keeps them out.
TEST_F(LogExporterTest, ExportsExactlyTheEntriesOfTheRangeInOneTopFolder) {
    put("2024-02-29", entry("2024-02-29 23:59:59.999999", "day before"));
    put("2024-03-01", entry("2024-03-01 09:59:59.999999", "just before the start") +
                          entry("2024-03-01 10:00:00.000000", "at the start") + "not an entry at all\n" +
                          "[info] [downloads] 2024-03-01 11:00:00.000000+0000 lower-case level\n" +
                          "[INFO] [] 2024-03-01 11:00:00.000000+0000 empty category\n" +
                          "[INFO] [a]b] 2024-03-01 11:00:00.000000+0000 bracket in category\n" +
                          "[INFO] [downloads] 2024-03-01 11:00:00.000+0000 three fractional digits\n" +
                          "[INFO] [downloads] 2024-03-01 11:00:00.000000Z letter zone\n" +
                          "[INFO] [downloads] 2024-02-30 11:00:00.000000+0000 no such day\n" +
                          "[INFO] [downloads] 2024-03-01 11:00:00.000000+0000 bad \xff utf-8\n" +
                          "[INFO] [downloads] 2024-03-01 11:00:00.000000+0000\n" + // no space after
                          entry("2024-03-01 12:00:00.000000", "inside"));
    // A day in the range without a valid entry gets no file in the archive, so 2024-03-02 is
    // absent from the names below.
    put("2024-03-02", "nothing but garbage\n");
    // 06:00 at +0100 is 05:00 UTC, equal to the end, so that line is kept with its text unchanged.
    // The last line is cut to 60 characters, past the 50 that hold level, category and time, so it
    // is the missing line feed that excludes it.
    put("2024-03-03", entry("2024-03-03 05:00:00.000000", "at the end") +
                          // The same instant written with an offset is the same entry time.
                          "[NOTICE] [app] 2024-03-03 06:00:00.000000+0100 offset at the end\n" +
                          entry("2024-03-03 05:00:00.000001", "just after the end") +
                          entry("2024-03-03 04:00:00.000000", "no line feed at the end").substr(0, 60));
    put("2024-03-04", entry("2024-03-04 00:00:00.000000", "day after"));

    const auto result = exportRange("2024-03-01 10:00:00.000000", "2024-03-03 05:00:00.000000");
    EXPECT_EQ(result.destination, destination);
    EXPECT_EQ(result.lineCount, 4);
    EXPECT_EQ(result.byteCount, static_cast<std::int64_t>(std::filesystem::file_size(destination)));

    const auto entries = readArchive(destination);
    std::vector<std::string> names;
    for (const auto& [name, contents] : entries) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Quillmere Logs/", "Quillmere Logs/quillmere-2024-03-01.log",
                                               "Quillmere Logs/quillmere-2024-03-03.log",
                                               "Quillmere Logs/report.txt"}));
    EXPECT_EQ(entries.at("Quillmere Logs/quillmere-2024-03-01.log"),
              entry("2024-03-01 10:00:00.000000", "at the start") +
                  entry("2024-03-01 12:00:00.000000", "inside"));
    EXPECT_EQ(entries.at("Quillmere Logs/quillmere-2024-03-03.log"),
              entry("2024-03-03 05:00:00.000000", "at the end") +
                  "[NOTICE] [app] 2024-03-03 06:00:00.000000+0100 offset at the end\n");
    EXPECT_EQ(entries.at("Quillmere Logs/report.txt"), "Quillmere diagnostic log export\n"
                                                       "From: 2024-03-01 10:00:00.000000+0000\n"
                                                       "Through: 2024-03-03 05:00:00.000000+0000\n"
                                                       "\n"
                                                       "Summary line\n");
}

TEST_F(LogExporterTest, WithoutAStartEveryRetainedEntryUpToTheEndIsExported) {
    put("2024-02-20", entry("2024-02-20 01:00:00.000000", "early"));
    put("2024-03-03", entry("2024-03-03 17:00:00.000000", "late"));
    // The end equals the time of the later entry, so a count of 2 shows that the upper bound is
    // inclusive. The empty report still gets its own line feed after the blank separator line.
    const auto result = exportRange(std::nullopt, "2024-03-03 17:00:00.000000", "");
    EXPECT_EQ(result.lineCount, 2);
    const auto entries = readArchive(destination);
    EXPECT_EQ(entries.at("Quillmere Logs/report.txt"), "Quillmere diagnostic log export\n"
                                                       "From: first retained entry\n"
                                                       "Through: 2024-03-03 17:00:00.000000+0000\n"
                                                       "\n"
                                                       "\n");
    EXPECT_EQ(entries.size(), 4u);
}

TEST_F(LogExporterTest, ExportsWhatTheLoggerWroteUpToTheCall) {
    fixture.defaults->set(std::string(FileLogWriter::enabledKey), true);
    theWriter();
    AppLogger logger("logging", writer);
    logger.notice("Export requested");
    const Date now = fixture.clock->now();
    // Start and end are the same instant, so the entry is found just because its time equals the
    // fixed clock. No flush comes first: the export itself has to pick up a record that may still
    // be queued.
    const auto result = LogExporter::exportLogs(theWriter(), LogTimeRange(now, now), "r", destination);
    EXPECT_EQ(result.lineCount, 1);
    const auto contents = readArchive(destination).at("Quillmere Logs/quillmere-2024-03-03.log");
    EXPECT_TRUE(contents.ends_with("\u2192 Export requested\n")) << contents;
}

// An exported log holds no character that acts in a terminal: a line written since they are escaped passes
// unchanged and reads back to what was logged; one written before, with such characters raw, is escaped on
// its way into the archive.
TEST_F(LogExporterTest, ExportedLinesHoldNoCharacterThatActsInATerminal) {
    const std::string before =
        "[NOTICE] [ftps] 2024-03-02 10:00:00.000000+0000 [FTPSSession.cpp:1] list \u2192 ";
    // Stands for a line already on disk with raw control characters. ESC, BEL and tab come out as
    // \x1B, \x07 and \x09, while the backslash in C:\new stays single, since doubling it would
    // change what the line says.
    put("2024-03-02", before + "Listing name=\x1B]0;owned\a\ttab \u202Eright C:\\new\n");
    fixture.defaults->set(std::string(FileLogWriter::enabledKey), true);
    theWriter();
    // Mixes a terminal sequence, a direction override, a zero-width space, a backslash followed by
    // n, a real line feed and a lone byte 0x9B, which is not valid UTF-8. Escaping must keep the
    // backslash pair and the line feed apart for the round trip to succeed.
    const std::string name = "\x1B[2J invoice\u202Efdp.exe zero\u200Bwidth back\\nslash new\nline \x9B";
    AppLogger("ftps", writer).notice("Listing name=" + name);

    const Date now = fixture.clock->now();
    LogExporter::exportLogs(theWriter(), LogTimeRange(utc("2024-03-02 00:00:00.000000"), now), "r",
                            destination);
    const auto entries = readArchive(destination);
    const std::string earlier = entries.at("Quillmere Logs/quillmere-2024-03-02.log");
    EXPECT_EQ(earlier, before + R"(Listing name=\x1B]0;owned\x07\x09tab \u202Eright C:\new)" + "\n");
    const std::string today = entries.at("Quillmere Logs/quillmere-2024-03-03.log");
    constexpr std::string_view arrow = "\u2192 ";
    ASSERT_TRUE(today.ends_with('\n'));
    // The arrow is three UTF-8 bytes and a space, so the message starts four bytes after the
    // match. The view points into today, which outlives it.
    const std::string_view message = std::string_view(today).substr(today.find(arrow) + arrow.size());
    EXPECT_EQ(unescapedLogMessage(message.substr(0, message.size() - 1)), "Listing name=" + name);
    for (const std::string& file : {earlier, today}) {
        for (const char byte : file.substr(0, file.size() - 1)) {
            // The cast matters where char is signed: the arrow's bytes are above 0x7F and would
            // compare as negative. Each file holds one line, so a raw line feed before the last
            // byte would fail here too.
            EXPECT_TRUE(static_cast<unsigned char>(byte) >= 0x20 && byte != 0x7F) << file;
        }
        // These characters are encoded in bytes of 0x80 and above, which pass the byte check, so
        // they are searched for whole.
        EXPECT_EQ(file.find("\u202E"), std::string::npos) << file;
        EXPECT_EQ(file.find("\u200B"), std::string::npos) << file;
    }
}

TEST_F(LogExporterTest, NothingToExportLeavesTheDestinationUntouched) {
    testing::writeText(destination, "previous archive");
    put("2024-03-01", entry("2024-03-01 08:00:00.000000", "outside") + "junk\n");
    try {
        exportRange("2024-03-02 00:00:00.000000", "2024-03-03 00:00:00.000000");
        ADD_FAILURE() << "expected nothingToExport";
    } catch (const LogExportError& error) {
        EXPECT_EQ(error.errorCase(), LogExportError::Case::nothingToExport);
        EXPECT_STREQ(error.what(),
                     "There are no log entries in that timeframe. Turn on logging, reproduce the "
                     "problem, then export again.");
    }
    EXPECT_EQ(testing::contentsOf(destination), "previous archive");
    // The old archive is alone in its folder, so no partly written file was left beside it.
    EXPECT_EQ(testing::fileNamesIn(destination.parent_path()), std::vector<std::string>{"logs.zip"});

    std::filesystem::remove_all(fixture.directory); // no log folder at all
    EXPECT_THROW(exportRange(std::nullopt, "2024-03-03 00:00:00.000000"), LogExportError);
}

TEST_F(LogExporterTest, ExportingAgainReplacesTheEarlierArchive) {
    put("2024-03-01",
        entry("2024-03-01 08:00:00.000000", "first") + entry("2024-03-01 09:00:00.000000", "second"));
    // The first end admits the 08:00 entry alone, the second both. Finding each entry once
    // afterwards shows that the new archive replaced the old one and was not merged with it.
    exportRange(std::nullopt, "2024-03-01 08:30:00.000000");
    const auto result = exportRange(std::nullopt, "2024-03-01 09:30:00.000000");
    EXPECT_EQ(result.lineCount, 2);
    EXPECT_EQ(readArchive(destination).at("Quillmere Logs/quillmere-2024-03-01.log"),
              entry("2024-03-01 08:00:00.000000", "first") + entry("2024-03-01 09:00:00.000000", "second"));
    EXPECT_EQ(testing::fileNamesIn(destination.parent_path()), std::vector<std::string>{"logs.zip"});
}

TEST_F(LogExporterTest, AnOverlongUnfinishedLineIsAnInvalidRecord) {
    // Size of an entry with an empty message, less its line feed. Adding 65,536 - frame bytes of x
    // gives a line of exactly 65,536 bytes, or 65,537 with the line feed.
    const std::size_t frame = entry("2024-03-01 08:00:00.000000", "").size() - 1;
    const std::string longest = entry("2024-03-01 08:00:00.000000", std::string(65'536 - frame, 'x'));
    ASSERT_EQ(longest.size(), 65'537u);
    const auto range = LogTimeRange(std::nullopt, utc("2024-03-02 00:00:00.000000"));

    struct Case {
        const char* name;
        std::string contents;
        std::optional<std::int64_t> kept; // none: invalidRecord
    };
    // A line of 65,536 bytes is kept and the entry after it is still found, hence 2. The far
    // longer lines are not skipped like other malformed ones but end the run with invalidRecord,
    // whether or not a line feed ever comes.
    const Case cases[] = {
        {"an entry of 65,536 bytes", longest + entry("2024-03-01 09:00:00.000000", "next"), 2},
        {"a line of 131,072 bytes", std::string(131'072, 'y') + "\n", std::nullopt},
        {"no line feed at all", std::string(200'000, 'z'), std::nullopt},
    };
    for (const auto& item : cases) {
        // Fresh folders for each case keep the output of one from meeting the next. filterEntries
        // is called directly on them, with no writer or archive involved, and returns the number
        // of entries kept.
        testing::TemporaryDirectory work;
        std::filesystem::create_directories(work / "in");
        std::filesystem::create_directories(work / "out");
        testing::writeText(work / "in" / "quillmere-2024-03-01.log", item.contents);
        if (item.kept) {
            EXPECT_EQ(LogExporter::filterEntries(work / "in", work / "out", range), *item.kept) << item.name;
            continue;
        }
        try {
            LogExporter::filterEntries(work / "in", work / "out", range);
            ADD_FAILURE() << item.name;
        } catch (const LogExportError& error) {
            EXPECT_EQ(error.errorCase(), LogExportError::Case::invalidRecord) << item.name;
        }
    }
}

TEST_F(LogExporterTest, CancellationStopsTheExportAndLeavesNothingBehind) {
    put("2024-03-01", entry("2024-03-01 08:00:00.000000", "entry"));
    const std::string temporaryRoot = (fixture.temporary / "tmp").string();
    std::filesystem::create_directories(temporaryRoot);
    const char* savedTemporary = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the text getenv returned. The pointer itself serves
    // later just to tell an unset variable from an empty one.
    const std::string savedValue = savedTemporary ? savedTemporary : "";
    setenv("TMPDIR", temporaryRoot.c_str(), 1);

    std::stop_source stop;
    // Stopping before the call makes the outcome independent of timing.
    stop.request_stop();
    EXPECT_THROW(LogExporter::exportLogs(theWriter(),
                                         LogTimeRange(std::nullopt, utc("2024-03-02 00:00:00.000000")), "r",
                                         destination, stop.get_token()),
                 CancellationError);
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_TRUE(testing::fileNamesIn(temporaryRoot).empty()); // the work folder is gone

    // A successful export also removes its work folder.
    exportRange(std::nullopt, "2024-03-02 00:00:00.000000");
    EXPECT_TRUE(testing::fileNamesIn(temporaryRoot).empty());
    // The environment belongs to the whole process, so the old state is put back for later tests,
    // including having no value at all.
    savedTemporary ? setenv("TMPDIR", savedValue.c_str(), 1) : unsetenv("TMPDIR");
}

TEST_F(LogExporterTest, SnapshotFailureIsThrownAndRecordedByTheWriter) {
    put("2024-03-01", entry("2024-03-01 08:00:00.000000", "entry"));
    std::filesystem::remove_all(fixture.directory);
    // A plain file in place of the log folder makes reading the folder fail. The failure reaches
    // the caller as std::system_error, and the writer keeps a description that its status reports
    // afterwards.
    testing::writeText(fixture.directory, "not a folder");
    EXPECT_THROW(exportRange(std::nullopt, "2024-03-02 00:00:00.000000"), std::system_error);
    const auto lastError = theWriter().fetchStatus().lastError;
    ASSERT_TRUE(lastError.has_value());
    EXPECT_TRUE(lastError->starts_with("Could not write or read log files: "));
}

// Equal bounds give a range of one instant, while a start one second past the end is refused by
// the constructor. The error carries one text for the user and a shorter one for diagnostics.
TEST(LogTimeRange, StartMayEqualButNotFollowTheEnd) {
    const Date end = utc("2024-03-01 12:00:00.000000");
    EXPECT_NO_THROW(LogTimeRange(end, end));
    EXPECT_NO_THROW(LogTimeRange(std::nullopt, end));
    try {
        LogTimeRange(end.addingSeconds(1), end);
        ADD_FAILURE() << "expected invalidRange";
    } catch (const LogExportError& error) {
        EXPECT_EQ(error.errorCase(), LogExportError::Case::invalidRange);
        EXPECT_STREQ(error.what(), "Choose an end time after the start time.");
        EXPECT_EQ(error.diagnosticText(), "LogExportError.invalidRange");
    }
}

// Fixes the order of allLogDurations along with each raw value, title and span. Spans are in
// seconds, such as 7 × 86,400 = 604,800 for seven days; the last two have no fixed length and so
// no span. Raw values are matched with regard to case.
TEST(LogDuration, CasesKeepTheirOrderTitlesAndSpans) {
    struct Case {
        const char* raw;
        const char* title;
        std::optional<double> span;
    };
    const Case cases[] = {
        {"last15Minutes", "Last 15 minutes", 900}, {"lastHour", "Last hour", 3600},
        {"last2Hours", "Last 2 hours", 7200},      {"last24Hours", "Last 24 hours", 86400},
        {"last7Days", "Last 7 days", 604800},      {"everything", "Everything", std::nullopt},
        {"custom", "Custom dates", std::nullopt},
    };
    ASSERT_EQ(allLogDurations.size(), std::size(cases));
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const LogDuration duration = allLogDurations[index];
        EXPECT_EQ(rawValue(duration), cases[index].raw);
        EXPECT_EQ(title(duration), cases[index].title);
        EXPECT_EQ(span(duration), cases[index].span);
        EXPECT_EQ(logDurationFromRawValue(cases[index].raw), duration);
    }
    EXPECT_EQ(logDurationFromRawValue("LastHour"), std::nullopt);
}

} // namespace
} // namespace quillmere
