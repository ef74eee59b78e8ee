/*
 * Drives a settings window over fakes through its tabs, a failed export, a sent archive, the send
 * sheet and the notices dialog, and writes a PNG of each state. The checks cover only that the
 * window is exposed and that the images are saved; nothing compares pixels. The steps share one
 * model, so the logging state left by one picture is the starting point of the next.
 */
#include "QuillmereUI/Settings/SendLogsSheet.h"
#include "QuillmereUI/Settings/SettingsWindow.h"
#include "QuillmereUI/Settings/ThirdPartyNoticesDialog.h"
#include "SettingsWidgetFixture.h"
#include "support/ui/QuillmereModelTestAccess.h"
#include "support/ui/RunTask.h"

#include <QDir>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::FakeUpdateControls;
using testing::runToEnd;
using testing::SettingsWidgetFixture;

// Saves what a person sees of each tab and sheet into the working folder (the test's build folder), for
// people to look at: under xvfb-run with QT_QPA_PLATFORM=xcb they are drawn as on a desktop.
void save(QWidget& widget, const QString& name) {
    // Runs the event loop for 50 ms so that pending layout and paint events are handled before the
    // grab.
    QTest::qWait(50);
    const QString file = QDir::current().filePath(name + QStringLiteral(".png"));
    // A failed save returns from this helper only; the test carries on with the next picture.
    ASSERT_TRUE(widget.grab().save(file)) << file.toStdString();
}

TEST(SettingsScreenshots, EveryTabAndSheet) {
    SettingsWidgetFixture fixture;
    fixture.addLogEntry();
    QuillmereModelTestAccess::setSyncStatus(*fixture.model, "iCloud sync unavailable in this build",
                                            std::nullopt);
    QuillmereModelTestAccess::setNotificationStatus(*fixture.model, NotificationAuthorization::denied);
    // The services keep a pointer to this object, so it is declared before the window and outlives
    // it.
    FakeUpdateControls updates;
    updates.error = "The update service could not start. Quit Quillmere, open it again, and try once more.";
    auto services = fixture.services();
    services.updates = &updates;
    SettingsWindow window(*fixture.model, services);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (int index = 0; index < window.count(); ++index) {
        window.setCurrentIndex(index);
        save(window, QStringLiteral("settings-") + window.tabText(index).toLower());
    }

    // The Logging tab with a failed export and a sent archive.
    LoggingModel& logging = fixture.logging();
    runToEnd(logging.refresh());
    logging.setDuration(LogDuration::custom);
    // A start 60 seconds after the end reverses the range, which makes the export fail; 3'600
    // seconds before the end makes it valid again for the send.
    logging.setStartDate(logging.endDate().addingSeconds(60));
    runToEnd(logging.exportLogs("report", nullptr));
    logging.setStartDate(logging.endDate().addingSeconds(-3'600));
    runToEnd(logging.send("report", "It broke", "", &fixture.submitter));
    // Logging is the last tab: with the account tab there are four, so the index is 3.
    window.setCurrentIndex(static_cast<int>(window.tabs().size()) - 1);
    save(window, QStringLiteral("settings-logging-results"));

    SendLogsSheet sheet(*fixture.model, fixture.submitter, &window);
    sheet.show();
    sheet.findChild<QPlainTextEdit*>()->setPlainText(
        QStringLiteral("Downloads from the office server stop at 40% and start again."));
    // The fake submitter throws this text on its next call. The earlier send ran without it and
    // succeeded.
    fixture.submitter.failure = "The service could not be reached. Check your connection and try again.";
    runToEnd(logging.send("report", "It broke", "", &fixture.submitter));
    save(sheet, QStringLiteral("settings-send-sheet"));

    ThirdPartyNoticesDialog notices(&window);
    notices.show();
    save(notices, QStringLiteral("settings-notices"));
}

} // namespace
} // namespace quillmere
