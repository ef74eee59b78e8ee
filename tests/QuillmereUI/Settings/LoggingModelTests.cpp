/*
 * Exercises LoggingModel end to end: switching file logging, and exporting, deleting and sending
 * the saved logs. A LoggingFixture supplies the clock, save panel, defaults and recorded log, and
 * a writer made from it goes into the model with them. The model's exportLogs, deleteLogs and send
 * return tasks, which runToEnd drives to completion. A test that needs an export held open keeps
 * its task, answers the panel through respond and then runs the task to its end. Outcomes are read
 * from the model's getters, signal spies, the recorded log and the files on disk, with archives
 * opened through libzip.
 */
#include "QuillmereLogging/LogFiles.h"
#include "QuillmereLogging/LogTimestamp.h"
#include "QuillmereUI/Settings/LoggingModel.h"
#include "QuillmereUI/Toolkit/Formatters.h"
#include "SettingsTestSupport.h"
#include "support/ui/RunTask.h"

#include <QFileDialog>
#include <QPointer>
#include <QSignalSpy>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <thread>
#include <zip.h>

namespace quillmere {
namespace {

using testing::FakeSubmitter;
using testing::LoggingFixture;
using testing::runPosted;
using testing::runToEnd;
using testing::TemporaryDirectory;
using testing::waitUntil;

// Reads in binary mode, so bytes come back as stored. A file that cannot be opened gives an empty
// string rather than an error.
std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

std::string logFileText(FileLogWriter& writer) {
    // Entries may still be waiting in the writer, so they are flushed to disk before the files are
    // listed and read.
    writer.flush();
    std::string text;
    for (const auto& file : FileLogWriter::logFiles(writer.directory())) {
        text += contentsOf(file);
    }
    return text;
}

// The named entry of a ZIP archive, read back with libzip.
std::optional<std::string> zipEntry(const std::filesystem::path& archivePath, const std::string& name) {
    int error = 0;
    // ZIP_CHECKCONS makes libzip check the archive's structure as it opens it, so an inconsistent
    // archive gives nullopt here instead of an entry that happens to be readable.
    zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> contents;
    zip_stat_t stat;
    // An entry that is not in the archive makes zip_stat fail, and the result stays nullopt.
    if (zip_stat(archive, name.c_str(), 0, &stat) == 0) {
        std::string data(stat.size, '\0');
        zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
        // The size is cast to the signed type zip_fread returns, so that its -1 on error compares
        // as a mismatch. A short read is rejected in the same way. An entry of size 0 reads 0
        // bytes and gives an empty string, which callers can tell from nullopt.
        if (file != nullptr &&
            zip_fread(file, data.data(), stat.size) == static_cast<zip_int64_t>(stat.size)) {
            contents = data;
        }
        if (file != nullptr) {
            zip_fclose(file);
        }
    }
    zip_close(archive);
    return contents;
}

// Sets an environment variable for the life of a test and restores it afterwards.
class ScopedEnvironment {
public:
    // tzset follows the change because the C library may keep using the zone it read earlier until
    // it is told to look at TZ again. The destructor calls it for the same reason.
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        // The old value is copied into a string, since setenv may invalidate the pointer getenv
        // returned. A variable that was not set leaves previous_ empty, and the destructor then
        // unsets it instead of leaving it as an empty string.
        if (const char* previous = std::getenv(name)) {
            previous_ = previous;
        }
        ::setenv(name, value.c_str(), 1);
        ::tzset();
    }
    ~ScopedEnvironment() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
        ::tzset();
    }

private:
    // Holds the pointer and not a copy, so the name must outlive this object. The tests pass
    // string literals.
    const char* name_;
    std::optional<std::string> previous_;
};

// Looks at the direct children of the folder and matches on the name alone, so a plain file with
// the prefix would be listed too. A folder that does not exist makes the iterator throw.
std::vector<std::string> sendFoldersIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(LoggingModel::sendFolderPrefix)) {
            names.push_back(name);
        }
    }
    return names;
}

// Runs setEnabled from a stored switch value to a requested one and checks state, log file,
// recorded notices and signal together. A new row needs its own fixture, which the loop builds,
// because the switch and the recorded log carry over otherwise.
TEST(LoggingModel, SwitchTable) {
    struct Case {
        const char* name;
        bool stored;
        bool requested;
        bool available;
        bool isEnabled;
        bool hasEnabledAt;
        // Pieces of text that must occur somewhere in the log file, whereas notices is the
        // complete list of recorded notice messages and is compared exactly.
        std::vector<std::string> inFile;
        std::vector<std::string> notices;
    };
    // In the last row the switch ends up on but there is no enabledAt, because the writer cannot
    // log. Its notice is still recorded, and inFile is empty as there is no file to look in.
    const Case cases[] = {
        {"same value", true, true, true, true, false, {}, {}},
        {"off",
         true,
         false,
         true,
         false,
         false,
         {"File logging disabled by user"},
         {"File logging disabled by user"}},
        {"on",
         false,
         true,
         true,
         true,
         true,
         {"File logging enabled by user", appEnvironmentLine().toStdString()},
         {"File logging enabled by user"}},
        {"unavailable writer", false, true, false, true, false, {}, {"File logging enabled by user"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoggingFixture fixture;
        // The last argument is the reason the writer is unavailable; nullopt makes a working one.
        const auto writer = fixture.makeWriter(
            c.stored, {}, c.available ? std::nullopt : std::optional<std::string>("no data folder"));
        LoggingModel model(fixture.services(writer));
        QSignalSpy enabledChanged(&model, &LoggingModel::enabledChanged);
        // Taken before the call, so that the "same value" row can show that setting the current
        // value again does not stamp a new time.
        const auto storedAt = fixture.defaults->object(std::string(FileLogWriter::enabledAtKey));

        model.setEnabled(c.requested);

        EXPECT_EQ(model.isEnabled(), c.isEnabled);
        EXPECT_EQ(model.enabledAt().has_value(), c.hasEnabledAt);
        EXPECT_EQ(model.enabledAt(), writer->enabledAt());
        EXPECT_EQ(fixture.log->messages(LogLevel::notice), c.notices);
        // An unavailable writer has no log files to read, so its text is taken as empty.
        const std::string fileText = c.available ? logFileText(*writer) : std::string();
        for (const auto& line : c.inFile) {
            EXPECT_NE(fileText.find(line), std::string::npos) << line;
        }
        // Setting the value already stored must be a complete no-op: no signal, no record, no
        // change in the defaults. The other branch is reached by the "on" row alone, which has two
        // inFile entries, so inFile[1] exists there.
        if (c.stored == c.requested) {
            EXPECT_EQ(enabledChanged.count(), 0);
            EXPECT_TRUE(fixture.log->records().empty());
            EXPECT_EQ(fixture.defaults->object(std::string(FileLogWriter::enabledAtKey)), storedAt);
        } else if (c.requested && c.available) {
            // The environment line follows the switch-on line.
            EXPECT_LT(fileText.find("File logging enabled by user"), fileText.find(c.inFile[1]));
        }
    }
}

TEST(LoggingModel, SwitchingRefreshesTheFigures) {
    LoggingFixture fixture;
    const auto writer = fixture.makeWriter(false);
    LoggingModel model(fixture.services(writer));
    EXPECT_EQ(model.fileCount(), 0);
    model.setEnabled(true);
    // setEnabled gives back no task to run, so the test polls until the refreshed figures arrive.
    // The file it counts comes from the lines written by switching on.
    EXPECT_TRUE(waitUntil([&] { return model.fileCount() == 1 && model.byteCount() > 0; }));
}

TEST(LoggingModel, NewModelTimeframe) {
    LoggingFixture fixture;
    LoggingModel model(fixture.services(fixture.makeWriter(true)));
    EXPECT_EQ(model.duration(), LogDuration::last2Hours);
    EXPECT_EQ(model.endDate(), fixture.clock->now());
    // Two hours are 2 x 3,600 = 7,200 seconds. The exact comparison holds because the fixture's
    // clock does not advance between the model's reading and this one.
    EXPECT_EQ(model.startDate(), fixture.clock->now().addingSeconds(-7'200));
    EXPECT_FALSE(model.hasInvalidCustomRange());
}

// An export waiting for its panel counts as busy. Deleting, a second export and sending must then
// return without effect, and without touching the outcome the user sees.
TEST(LoggingModel, WhileThePanelWaitsNothingElseStarts) {
    LoggingFixture fixture;
    const auto writer = fixture.makeWriter(true);
    LoggingModel model(fixture.services(writer));
    model.logger().notice("an entry");
    // Puts a log file on disk, so that the file count further down can show that the refused
    // deletion removed nothing.
    writer->flush();
    FakeSubmitter submitter;
    // No answer has been given to the fixture's panel, so the export starts at this call and stops
    // at the open panel. The request is there before anything runs the task.
    auto exporting = model.exportLogs("report", nullptr);
    ASSERT_EQ(fixture.panel.requests.size(), 1u);
    ASSERT_TRUE(model.isExporting());
    // The spies are made after the export has started, so signals it sent on the way to the panel
    // do not count; the refused calls must add none.
    QSignalSpy outcome(&model, &LoggingModel::exportOutcomeChanged);
    QSignalSpy sendResult(&model, &LoggingModel::sendResultChanged);

    runToEnd(model.deleteLogs());
    runToEnd(model.exportLogs("report", nullptr));
    EXPECT_FALSE(runToEnd(model.send("report", "it broke", "", &submitter)));

    EXPECT_EQ(fixture.panel.requests.size(), 1u);
    EXPECT_TRUE(submitter.calls.empty());
    EXPECT_EQ(outcome.count(), 0);
    EXPECT_EQ(sendResult.count(), 0);
    EXPECT_TRUE(model.isExporting());
    EXPECT_FALSE(model.isDeleting());
    EXPECT_FALSE(model.isSending());
    EXPECT_EQ(FileLogWriter::logFiles(fixture.logFolder()).size(), 1u) << "nothing was deleted";

    // nullopt is the answer of a cancelled panel. It lets the waiting task finish while the model
    // and the fixture still exist.
    fixture.panel.respond(std::nullopt);
    runToEnd(std::move(exporting));
    EXPECT_FALSE(model.isExporting());
}

TEST(LoggingModel, ExportWithTheStartAfterTheEndFailsBeforeAnyPanel) {
    LoggingFixture fixture;
    LoggingModel model(fixture.services(fixture.makeWriter(true)));
    model.setDuration(LogDuration::custom);
    // The start is derived from the model's own end, so one second is enough to turn the range
    // round whatever the clock says.
    model.setStartDate(model.endDate().addingSeconds(1));
    ASSERT_TRUE(model.hasInvalidCustomRange());

    runToEnd(model.exportLogs("report", nullptr));

    // The range is checked before a destination is asked for, so the user does not pick a file for
    // an export that cannot run.
    EXPECT_TRUE(fixture.panel.requests.empty());
    EXPECT_EQ(model.resultMessage(), "Choose an end time after the start time.");
    EXPECT_TRUE(model.exportFailed());
    EXPECT_FALSE(model.exportURL());
    EXPECT_FALSE(model.isExporting());
    EXPECT_EQ(fixture.log->messages(LogLevel::error, "Log export failed").size(), 1u);
}

TEST(LoggingModel, CancellingThePanelClearsTheOutcomeAndSkipsTheRefresh) {
    LoggingFixture fixture;
    const auto writer = fixture.makeWriter(true);
    LoggingModel model(fixture.services(writer));
    model.logger().notice("a line so that there is a log file");
    writer->flush();
    // An answer holding an empty optional is an immediate cancel. That differs from leaving the
    // answer unset, which keeps the panel open until respond is called.
    fixture.panel.answer = std::optional<std::filesystem::path>();
    QSignalSpy storage(&model, &LoggingModel::storageChanged);

    runToEnd(model.exportLogs("report", nullptr));

    EXPECT_EQ(fixture.panel.requests.size(), 1u);
    EXPECT_FALSE(model.resultMessage());
    EXPECT_FALSE(model.exportURL());
    EXPECT_FALSE(model.exportFailed());
    EXPECT_FALSE(model.isExporting());
    EXPECT_EQ(storage.count(), 0);
    // The flush above left a file on disk, so 0 shows that the figures change by a refresh and not
    // by themselves.
    EXPECT_EQ(model.fileCount(), 0) << "no refresh counted the file";
    // The request is logged once a destination is chosen, so a cancelled export leaves no trace in
    // the log.
    EXPECT_TRUE(fixture.log->messages(LogLevel::notice, "Export requested").empty());
}

// The application's own save panel, a sheet of a window that closes (taking the panel along) before the user
// answers: the export ends as a cancelled one, and exporting, deleting and sending work again at once.
TEST(LoggingModel, APanelGoneWithItsWindowEndsTheExportAsCancelled) {
    LoggingFixture fixture;
    const auto writer = fixture.makeWriter(true);
    // The services are put together by hand here to use the real save panel; the fixture's fake
    // one has no window to close with.
    LoggingModel model({writer, fixture.clock, logExportSavePanel(), fixture.log});
    model.logger().notice("a line so that there is a log file");
    writer->flush();
    auto window = std::make_unique<QWidget>();
    window->show();

    auto exporting = model.exportLogs("report", window.get());
    // QPointer turns null when the dialog is destroyed, which makes it possible to check after the
    // reset that the panel is really gone.
    const QPointer<QFileDialog> panel = window->findChild<QFileDialog*>();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(model.isExporting());
    // Qt deletes child widgets with their parent, so the panel goes without the user having
    // accepted or rejected it. The waiting export must notice this, or runToEnd below would have
    // nothing to wait for.
    window.reset();
    ASSERT_FALSE(panel);
    runToEnd(std::move(exporting));

    EXPECT_FALSE(model.isExporting());
    EXPECT_FALSE(model.resultMessage());
    EXPECT_FALSE(model.exportFailed());
    EXPECT_TRUE(fixture.log->messages(LogLevel::notice, "Export requested").empty());
    // A deletion is refused while an export is running, so its success shows that the model is
    // free again.
    runToEnd(model.deleteLogs());
    EXPECT_EQ(model.resultMessage(), "Saved logs deleted.");
}

TEST(LoggingModel, ProposedNameUsesTheUTCDate) {
    ScopedEnvironment zone("TZ", "Pacific/Kiritimati"); // UTC+14: already 8 March there
    LoggingFixture fixture;
    fixture.clock->setNow(Date::fromUnixSeconds(1'741'390'200)); // 2025-03-07 23:30 UTC
    LoggingModel model(fixture.services(fixture.makeWriter(true)));
    // At 23:30 UTC on 7 March the local time in this zone is 13:30 on 8 March. A name built from
    // the local date would therefore say 2025-03-08 and fail the check below.
    auto exporting = model.exportLogs("report", nullptr);
    ASSERT_EQ(fixture.panel.requests.size(), 1u);
    EXPECT_EQ(fixture.panel.requests[0].title, "Export Logs");
    EXPECT_EQ(fixture.panel.requests[0].proposedName, "Quillmere Logs 2025-03-07.zip");
    fixture.panel.respond(std::nullopt);
    runToEnd(std::move(exporting));
}

TEST(LoggingModel, ExportWritesTheArchiveWithItsReport) {
    LoggingFixture fixture;
    const auto writer = fixture.makeWriter(true);
    LoggingModel model(fixture.services(writer));
    model.logger().notice("Connected to the server");
    const auto destination = fixture.folder / "chosen" / "Quillmere Logs.zip";
    std::filesystem::create_directories(destination.parent_path());
    fixture.panel.answer = destination;
    const std::string report = "Profiles: 2\nJobs: none";

    runToEnd(model.exportLogs(report, nullptr));

    ASSERT_FALSE(model.exportFailed()) << model.resultMessage().value_or("");
    EXPECT_EQ(model.exportURL(), destination);
    // Entries sit in a top folder inside the archive, so the name includes it.
    const auto reportText = zipEntry(destination, "Quillmere Logs/report.txt");
    ASSERT_TRUE(reportText);
    // The model puts the environment line and the state of the switch ahead of the caller's
    // report. The text is searched for and not compared whole, so the report may hold more around
    // it.
    const std::string expectedStart = appEnvironmentLine().toStdString() + "\nFile logging: on\n" + report;
    EXPECT_NE(reportText->find(expectedStart), std::string::npos) << *reportText;
    // Both logged lines are entries of the archive: the one before and "Export requested".
    const auto exported = fixture.log->messages(LogLevel::notice, "Export finished");
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(fixture.log->messages(LogLevel::notice, "Export requested"),
              std::vector<std::string>{"Export requested timeframe=last2Hours"});
    // The reported size is that of the finished archive on disk, not of the log text inside it.
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(destination));
    EXPECT_EQ(exported[0], "Export finished lines=2 bytes=" + std::to_string(size));
    // The expected text goes through the same formatter as the message, so the test does not
    // depend on how sizes are written.
    EXPECT_EQ(model.resultMessage(),
              "Saved 2 log entries (" + byteCountFormatter().string(size).toStdString() + ").");
    EXPECT_EQ(model.fileCount(), 1) << "the export refreshed the figures";
    EXPECT_FALSE(model.isExporting());
}

// With logging switched off the writer keeps no entries, so the export fails after the panel has
// been answered. It must leave no file at the chosen destination.
TEST(LoggingModel, ExportFailureShowsTheExportersMessage) {
    LoggingFixture fixture;
    LoggingModel model(fixture.services(fixture.makeWriter(false)));
    fixture.panel.answer = fixture.folder / "out.zip";
    runToEnd(model.exportLogs("report", nullptr));
    EXPECT_EQ(model.resultMessage(),
              "There are no log entries in that timeframe. Turn on logging, reproduce the "
              "problem, then export again.");
    EXPECT_TRUE(model.exportFailed());
    EXPECT_FALSE(model.exportURL());
    EXPECT_FALSE(std::filesystem::exists(fixture.folder / "out.zip"));
}

TEST(LoggingModel, DeletionOutcomes) {
    LoggingFixture fixture;
    bool refuse = false;
    // The remover captures refuse by reference, so one writer can first fail and then succeed.
    // Throwing filesystem_error imitates a file the system will not let go.
    const auto writer = fixture.makeWriter(true, [&](const std::filesystem::path& file) {
        if (refuse) {
            throw std::filesystem::filesystem_error("Could not remove", file,
                                                    std::make_error_code(std::errc::permission_denied));
        }
        std::filesystem::remove(file);
    });
    LoggingModel model(fixture.services(writer));
    model.logger().notice("one entry");
    fixture.panel.answer = fixture.folder / "out.zip";
    // The export gives the model a URL, so that the two deletions can show when it is kept and
    // when it is cleared.
    runToEnd(model.exportLogs("report", nullptr));
    ASSERT_TRUE(model.exportURL());

    refuse = true;
    runToEnd(model.deleteLogs());
    ASSERT_TRUE(model.resultMessage());
    // Only the start is compared, because the rest comes from the error and its wording can differ
    // between systems.
    EXPECT_TRUE(model.resultMessage()->starts_with("Could not delete the logs. ")) << *model.resultMessage();
    EXPECT_TRUE(model.exportFailed());
    EXPECT_TRUE(model.exportURL()) << "a failed deletion keeps the export";
    EXPECT_EQ(model.fileCount(), 1);

    refuse = false;
    runToEnd(model.deleteLogs());
    EXPECT_EQ(model.resultMessage(), "Saved logs deleted.");
    EXPECT_FALSE(model.exportFailed());
    EXPECT_FALSE(model.exportURL());
    EXPECT_EQ(model.fileCount(), 0);
    EXPECT_FALSE(model.isDeleting());
    EXPECT_TRUE(fixture.log->messages(LogLevel::error).empty()) << "a deletion logs nothing";
}

// The order of the members matters. The temporary folder must exist before TMPDIR points to it,
// and TMPDIR must be set before the fixture, writer and model are built. They are destroyed in
// reverse, so the model goes before the writer and TMPDIR is restored before the folder object
// goes.
class LoggingModelSend : public ::testing::Test {
protected:
    TemporaryDirectory temporary{"quillmere-tmp-"};
    ScopedEnvironment tmpdir{"TMPDIR", temporary.path().string()};
    LoggingFixture fixture;
    std::shared_ptr<FileLogWriter> writer = fixture.makeWriter(true);
    LoggingModel model{fixture.services(writer)};
    FakeSubmitter submitter;

    // Gives the tests an entry to export; without one a send would fail before it reached the
    // submitter.
    void SetUp() override { model.logger().notice("Connected to the server"); }
};

TEST_F(LoggingModelSend, PreparesTheTextsItSends) {
    // The emoji is one character but two UTF-16 units, or four UTF-8 bytes, so a cut by length can
    // fall inside it. Half of it would be invalid text, so the row expects all of it to go and the
    // 3,999 letters to remain.
    const std::string letters(3'999, 'a');
    struct Case {
        const char* name;
        std::string description;
        std::string email;
        std::string sentDescription;
        std::string sentEmail;
    };
    // Text that is only white space is sent as empty and does not stop the send. The percent sign
    // in the last row must arrive unchanged.
    const Case cases[] = {
        {"blank description", " \n\t \r\n", "", "", ""},
        {"emoji across the limit is cut whole", letters + "\U0001F600", "", letters, ""},
        {"address trimmed", "It stops at 40%", "  me@example.com \n", "It stops at 40%", "me@example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one submitter, so its calls are cleared to keep the count at one per
        // send.
        submitter.calls.clear();
        EXPECT_TRUE(runToEnd(model.send("report", c.description, c.email, &submitter)));
        ASSERT_EQ(submitter.calls.size(), 1u);
        EXPECT_EQ(submitter.calls[0].description, c.sentDescription);
        EXPECT_EQ(submitter.calls[0].email, c.sentEmail);
    }
}

TEST_F(LoggingModelSend, SuccessUsesAPrivateFolderAndLeavesNothing) {
    EXPECT_TRUE(runToEnd(model.send("report", "It broke", "", &submitter)));

    ASSERT_EQ(submitter.calls.size(), 1u);
    const auto& call = submitter.calls[0];
    // The submitter notes the archive's presence and the folder's mode during the call. They
    // cannot be checked afterwards, since the folder has been removed by then.
    EXPECT_TRUE(call.archiveExisted);
    // Octal 0700 gives access to the owner alone, which matters because logs lie in a temporary
    // folder that other users may reach.
    EXPECT_EQ(call.folderMode, 0700u);
    EXPECT_EQ(call.archive.filename(), "Quillmere Logs.zip");
    // The archive's parent is the folder made for this send, and that folder's parent is the one
    // TMPDIR names.
    EXPECT_EQ(call.archive.parent_path().parent_path(), temporary.path());
    EXPECT_TRUE(call.archive.parent_path().filename().string().starts_with("Quillmere-log-send-"));
    EXPECT_TRUE(sendFoldersIn(temporary.path()).empty());

    ASSERT_TRUE(model.sendResult());
    // get_if gives null when the result holds the failure instead, so the assertion has to come
    // before the fields are read.
    const auto* sent = std::get_if<LogsSent>(&*model.sendResult());
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->reference, "QM-7F3K-2Q");
    EXPECT_GT(sent->bytes, 0);
    const auto lines = fixture.log->messages(LogLevel::notice, "Logs sent to support");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Logs sent to support reference=QM-7F3K-2Q lines=2 bytes=" + std::to_string(sent->bytes));
    EXPECT_FALSE(model.isSending());
    EXPECT_FALSE(model.resultMessage()) << "sending leaves the export's result alone";
}

TEST_F(LoggingModelSend, FailuresLeaveNothingBehind) {
    struct Case {
        const char* name;
        LogDuration duration;
        std::optional<std::string> uploadFailure;
        // Empty means that the exporter's own "nothing to export" text is expected.
        std::string message;
        bool uploaded;
    };
    const Case cases[] = {
        {"upload fails", LogDuration::last2Hours, "The service is unavailable.",
         "The service is unavailable.", true},
        {"export fails", LogDuration::custom, std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        submitter.calls.clear();
        submitter.failure = c.uploadFailure;
        // Both rows set the same dates, yet the first still finds its entry and uploads it: the
        // dates count only when the duration is custom.
        model.setDuration(c.duration);
        // A custom range before the first entry holds nothing to export.
        model.setStartDate(fixture.clock->now().addingSeconds(-7'200));
        model.setEndDate(fixture.clock->now().addingSeconds(-3'600));

        EXPECT_FALSE(runToEnd(model.send("report", "It broke", "", &submitter)));

        // An export that fails must stop the send before the submitter is called.
        EXPECT_EQ(submitter.calls.size(), c.uploaded ? 1u : 0u);
        EXPECT_TRUE(sendFoldersIn(temporary.path()).empty());
        ASSERT_TRUE(model.sendResult());
        const auto* failed = std::get_if<LogsSendFailed>(&*model.sendResult());
        ASSERT_NE(failed, nullptr);
        if (!c.message.empty()) {
            EXPECT_EQ(failed->message, c.message);
        } else {
            EXPECT_EQ(failed->message, LogExportError(LogExportError::Case::nothingToExport).what());
        }
        EXPECT_FALSE(model.isSending());
    }
    // The recorded log is shared by both rows, so it holds one error from each.
    EXPECT_EQ(fixture.log->messages(LogLevel::error, "Sending logs to support failed").size(), 2u);
}

TEST_F(LoggingModelSend, ARefusedSendKeepsTheLastResult) {
    EXPECT_TRUE(runToEnd(model.send("report", "It broke", "", &submitter)));
    // auto makes a copy, so the later comparison is with the value from before the refused send.
    const auto previous = model.sendResult();
    ASSERT_TRUE(previous);
    auto exporting = model.exportLogs("report", nullptr); // waits at its panel
    QSignalSpy sendResult(&model, &LoggingModel::sendResultChanged);

    EXPECT_FALSE(runToEnd(model.send("report", "Again", "", &submitter)));

    EXPECT_EQ(submitter.calls.size(), 1u);
    EXPECT_EQ(model.sendResult(), previous);
    // The values could be equal after a reset and a restore; the signal count rules that out as
    // well.
    EXPECT_EQ(sendResult.count(), 0);
    fixture.panel.respond(std::nullopt);
    runToEnd(std::move(exporting));
}

// The writer is made slow on purpose, and a timer on the main thread shows whether the event loop
// kept running meanwhile.
TEST(LoggingModel, TheMainThreadRunsOnWhileTheWriterWorks) {
    LoggingFixture fixture;
    // An expired file: the writer's preparation deletes it slowly, and everything after waits on its queue.
    std::filesystem::create_directories(fixture.logFolder());
    const auto removeSlowly = [](const std::filesystem::path& file) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::filesystem::remove(file);
    };
    const auto expired = fixture.logFolder() / "quillmere-2001-01-01.log";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // writer is made and finds it.
    std::ofstream(expired) << "old\n";
    const auto writer = fixture.makeWriter(true, removeSlowly);
    LoggingModel model(fixture.services(writer));
    model.logger().notice("an entry");
    fixture.panel.answer = fixture.folder / "out.zip";

    // A blocked main thread delivers no timeouts, and Qt does not make up for missed ones in full.
    // A 300 ms removal leaves room for about 30 ticks at 10 ms, so asking for 3 tells the cases
    // apart even on a busy machine.
    int ticks = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start();

    runToEnd(model.exportLogs("report", nullptr));
    EXPECT_GE(ticks, 3) << "the export waited on the main thread";
    EXPECT_FALSE(model.exportFailed()) << model.resultMessage().value_or("");

    // Counting starts afresh. Deleting the current log file goes through the same slow remover, so
    // this step also takes at least 300 ms.
    ticks = 0;
    runToEnd(model.deleteLogs());
    EXPECT_GE(ticks, 3) << "the deletion waited on the main thread";
    EXPECT_EQ(model.resultMessage(), "Saved logs deleted.");
}

} // namespace
} // namespace quillmere
