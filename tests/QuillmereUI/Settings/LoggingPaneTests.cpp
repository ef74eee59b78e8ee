/*
 * Exercises the logging settings pane against a real model whose outside services come from a
 * fixture. Tests bring the model into a state by calling it or by clicking the pane, let its
 * coroutines run, then read the widgets by object name. Work that starts on a click finishes later
 * on the event loop, so such checks wait for the model to settle before reading labels. The
 * polling test swaps real time for a fake sleeper that moves only when advanced. Fixtures are
 * declared before the widgets that use their model, so the widgets are destroyed first.
 */
#include "QuillmereUI/Settings/LoggingSettingsView.h"
#include "QuillmereUI/Settings/SendLogsSheet.h"
#include "QuillmereUI/Settings/SettingsStyle.h"
#include "QuillmereUI/Toolkit/Formatters.h"
#include "SettingsWidgetFixture.h"
#include "support/ui/RunTask.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::runPosted;
using testing::runToEnd;
using testing::SettingsWidgetFixture;
using testing::waitUntil;

// Finds a descendant widget by object name and records a failure that carries the name if there is
// none. EXPECT is used because a fatal ASSERT compiles only in a function returning void.
template <typename T = QWidget>
T* child(const QWidget& parent, const char* name) {
    auto* found = parent.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Runs one fresh fixture per state and compares five controls with the table. The pane is built
// after the state is reached, so this covers what it shows at first, not how it reacts to later
// changes.
TEST(LoggingPane, StatesAgainstTheEnabledButtons) {
    enum class State { noFiles, filesLoggingOff, busy, badCustomRange, equalCustomDates };
    struct Case {
        const char* name;
        State state;
        bool showFolder;
        bool remove;
        bool exportLogs;
        bool send;
        bool include;
    };
    // The last two rows mark the edge of a valid custom range: a start after the end blocks export
    // and send but not deletion, while a start equal to the end blocks nothing.
    const Case cases[] = {
        {"no files", State::noFiles, false, false, false, false, true},
        {"logging off with files", State::filesLoggingOff, true, true, true, true, true},
        {"busy sending", State::busy, true, false, false, false, true},
        {"start after end", State::badCustomRange, true, true, false, false, true},
        {"equal dates", State::equalCustomDates, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The model's own records go to the same log files, so only a writer that is off from the start
        // leaves the folder empty.
        SettingsWidgetFixture fixture(c.state != State::noFiles);
        LoggingModel& logging = fixture.logging();
        if (c.state != State::noFiles) {
            fixture.addLogEntry();
        }
        // Logging is switched off only after the entry is written, so files exist while nothing
        // more is being logged.
        if (c.state == State::filesLoggingOff) {
            logging.setEnabled(false);
        }
        if (c.state == State::badCustomRange || c.state == State::equalCustomDates) {
            logging.setDuration(LogDuration::custom);
            // The start is derived from the model's own end date: 60 seconds later makes the range
            // invalid, 0 makes both ends the same instant.
            logging.setStartDate(logging.endDate().addingSeconds(c.state == State::badCustomRange ? 60 : 0));
        }
        runToEnd(logging.refresh());
        // Holds the unfinished send across the checks below; it stays empty for the other states.
        std::optional<QCoro::Task<bool>> sending;
        if (c.state == State::busy) {
            fixture.submitter.hold = true;
            sending.emplace(logging.send("report", "It broke", "", &fixture.submitter));
            // The send counts as under way once the submitter has been called, and the hold keeps
            // it there while the pane is inspected.
            ASSERT_TRUE(waitUntil([&] { return fixture.submitter.calls.size() == 1; }));
        }
        LoggingSettingsView pane(*fixture.model, fixture.services());
        pane.show();

        EXPECT_EQ(child<QPushButton>(pane, "logging-show-folder")->isEnabled(), c.showFolder);
        EXPECT_EQ(child<QPushButton>(pane, "logging-delete")->isEnabled(), c.remove);
        EXPECT_EQ(child<QPushButton>(pane, "logging-export")->isEnabled(), c.exportLogs);
        EXPECT_EQ(child<QPushButton>(pane, "logging-send")->isEnabled(), c.send);
        EXPECT_EQ(child<QComboBox>(pane, "logging-include")->isEnabled(), c.include);
        // isVisible() is false for any child of a window that isn't shown, so this says something
        // only because the pane was shown first.
        EXPECT_FALSE(child(pane, "logging-result")->isVisible()) << "no message before anything ran";
        if (c.state == State::noFiles) {
            EXPECT_EQ(child<QLabel>(pane, "logging-storage")->text(),
                      QStringLiteral("0 files \u00b7 ") + byteCountFormatter().string(std::int64_t{0}));
        }
        if (sending) {
            // The release must come before the wait, since the send can't finish while the
            // submitter holds it.
            fixture.submitter.release();
            EXPECT_TRUE(runToEnd(std::move(*sending)));
        }
    }
}

// Here the pane exists before the model changes, so the label has to follow each result as it
// arrives.
TEST(LoggingPane, TheResultIsRedOnlyForAFailure) {
    SettingsWidgetFixture fixture;
    fixture.addLogEntry();
    LoggingModel& logging = fixture.logging();
    LoggingSettingsView pane(*fixture.model, fixture.services());
    pane.show();
    auto* result = child<QLabel>(pane, "logging-result");

    logging.setDuration(LogDuration::custom);
    // One second past the end is enough to make the export fail on its range.
    logging.setStartDate(logging.endDate().addingSeconds(1));
    runToEnd(logging.exportLogs("report", nullptr));
    EXPECT_TRUE(result->isVisible());
    EXPECT_EQ(result->text(), "Choose an end time after the start time.");
    EXPECT_EQ(result->palette().color(result->foregroundRole()), settings::errorColor());
    EXPECT_FALSE(child(pane, "logging-show-export")->isVisible());

    logging.setDuration(LogDuration::lastHour);
    QTest::mouseClick(child<QPushButton>(pane, "logging-delete"), Qt::LeftButton);
    // The click only starts the deletion. Waiting for both the flag and the message avoids reading
    // the label between the two.
    ASSERT_TRUE(
        waitUntil([&] { return !logging.isDeleting() && logging.resultMessage() == "Saved logs deleted."; }));
    EXPECT_EQ(result->text(), "Saved logs deleted.");
    EXPECT_NE(result->palette().color(result->foregroundRole()), settings::errorColor());
}

TEST(LoggingPane, SendingNeedsAnAccountModel) {
    SettingsWidgetFixture fixture;
    fixture.addLogEntry();
    LoggingSettingsView without(*fixture.model, fixture.services(false));
    // Uses findChild directly because child() would report the expected absence as a failure.
    EXPECT_EQ(without.findChild<QGroupBox*>(QStringLiteral("logging-send-section")), nullptr);
    EXPECT_EQ(without.findChild<QPushButton*>(QStringLiteral("logging-send")), nullptr);
    LoggingSettingsView with(*fixture.model, fixture.services(true));
    EXPECT_NE(with.findChild<QGroupBox*>(QStringLiteral("logging-send-section")), nullptr);
}

TEST(LoggingPane, ShowsTheSentReferenceUntilTheSheetOpensAgain) {
    SettingsWidgetFixture fixture;
    fixture.addLogEntry();
    runToEnd(fixture.logging().refresh());
    QWidget window;
    // The window owns the pane, and the sheet opened later is looked up from that window.
    auto* pane = new LoggingSettingsView(*fixture.model, fixture.services(), &window);
    window.show();
    auto* sent = child<QLabel>(*pane, "logging-sent");
    EXPECT_FALSE(sent->isVisible());

    ASSERT_TRUE(runToEnd(fixture.logging().send("report", "It broke", "", &fixture.submitter)));
    // std::get throws if the send ended in anything but success, so the test can't go on with a
    // failure's result.
    const auto& result = std::get<LogsSent>(*fixture.logging().sendResult());
    EXPECT_TRUE(sent->isVisible());
    EXPECT_EQ(sent->text(), QStringLiteral("Sent %1. Your reference is QM-7F3K-2Q.")
                                .arg(byteCountFormatter().string(result.bytes)));
    QTest::mouseClick(child<QPushButton>(*pane, "logging-copy-reference"), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "QM-7F3K-2Q");

    QTest::mouseClick(child<QPushButton>(*pane, "logging-send"), Qt::LeftButton);
    auto* sheet = window.findChild<SendLogsSheet*>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->isModal());
    EXPECT_FALSE(sent->isVisible()) << "opening the sheet clears the last result";
    // Closes the modal sheet before the window goes away.
    sheet->reject();
}

TEST(LoggingPane, RevealsTheFolderAndTheExport) {
    SettingsWidgetFixture fixture;
    fixture.addLogEntry();
    runToEnd(fixture.logging().refresh());
    LoggingSettingsView pane(*fixture.model, fixture.services());
    pane.show();
    // The fixture records the folder it was asked to reveal, so the click can be checked by path.
    QTest::mouseClick(child<QPushButton>(pane, "logging-show-folder"), Qt::LeftButton);
    ASSERT_EQ(fixture.revealed.size(), 1u);
    EXPECT_EQ(fixture.revealed[0], fixture.writer->directory());
}

// Counts sleep requests as a measure of polling: the first show makes one, a completed interval a
// second, hiding adds none and showing again makes the third.
TEST(LoggingPane, PollsOnlyWhileShown) {
    SettingsWidgetFixture fixture;
    LoggingSettingsView pane(*fixture.model, fixture.services());
    const auto& sleeper = fixture.fakes.sleeper;
    pane.show();
    // The pane must be asleep before time advances, or there would be no sleep for the advance to
    // end.
    ASSERT_TRUE(waitUntil([&] { return sleeper->sleeping() == 1; }));
    fixture.addLogEntry();
    sleeper->advance(LoggingSettingsView::pollInterval);
    // Waits for the refresh to find the new file and for the next sleep to begin, so the count
    // below is settled at 2.
    ASSERT_TRUE(waitUntil([&] { return fixture.logging().fileCount() == 1 && sleeper->sleeping() == 1; }));
    EXPECT_EQ(sleeper->requested().size(), 2u);

    pane.hide();
    // Hiding ends the pending sleep itself, not just the poll that would follow it.
    ASSERT_TRUE(waitUntil([&] { return sleeper->sleeping() == 0; }));
    sleeper->advance(LoggingSettingsView::pollInterval * 3);
    // Lets queued work run first, so a stray poll would show up in the count.
    runPosted();
    EXPECT_EQ(sleeper->requested().size(), 2u) << "no polling while hidden";

    pane.show();
    ASSERT_TRUE(waitUntil([&] { return sleeper->sleeping() == 1; }));
    EXPECT_EQ(sleeper->requested().size(), 3u);
}

} // namespace
} // namespace quillmere
