/*
 * Checks the settings window, its general page and its dialogs as real widgets over a model built
 * on fakes. The tests find widgets by object name or type, act through clicks, keys or model
 * calls, and then read the widget as well as the model or fake behind it. A fixture is declared
 * before the windows that use it, because its services capture it by pointer and the windows work
 * on its model. Work that ends in the event loop needs runPosted or waitUntil before its effect
 * can be asserted.
 */
#include "QuillmereUI/Settings/GeneralSettingsView.h"
#include "QuillmereUI/Settings/SendLogsSheet.h"
#include "QuillmereUI/Settings/SettingsWindow.h"
#include "QuillmereUI/Settings/ThirdPartyNoticesDialog.h"
#include "SettingsWidgetFixture.h"
#include "support/FakeCloud.h"
#include "support/ui/QuillmereModelTestAccess.h"
#include "support/ui/RunTask.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTest>
#include <fstream>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::FakeUpdateControls;
using testing::runPosted;
using testing::SettingsWidgetFixture;
using testing::waitUntil;

// Reads the titles in tab order, so one list comparison checks which tabs exist and how they are
// ordered.
QStringList tabTitles(const QTabWidget& window) {
    QStringList titles;
    for (int index = 0; index < window.count(); ++index) {
        titles << window.tabText(index);
    }
    return titles;
}

// Passing false leaves the account and its pane factory unset in the services, and the window then
// leaves the tab out instead of showing it empty.
TEST(SettingsWindow, TabsWithAndWithoutAnAccountModel) {
    SettingsWidgetFixture fixture;
    SettingsWindow without(*fixture.model, fixture.services(false));
    EXPECT_EQ(tabTitles(without), (QStringList{"General", "Notifications", "Logging"}));
    EXPECT_TRUE(without.isWindow());

    SettingsWindow with(*fixture.model, fixture.services(true));
    EXPECT_EQ(tabTitles(with), (QStringList{"General", "Notifications", "Account", "Logging"}));
    // The label comes from the fixture's pane factory, so finding it shows that the window called
    // the factory and took the result in.
    EXPECT_NE(with.findChild<QLabel*>(QStringLiteral("account-pane")), nullptr);
    for (int index = 0; index < with.count(); ++index) {
        EXPECT_FALSE(with.tabIcon(index).isNull()) << with.tabText(index).toStdString();
    }
}

// The choice lives in the model and not in the window, so it outlasts the window destroyed at the
// end of the inner block.
TEST(SettingsWindow, TheTabSurvivesReopening) {
    SettingsWidgetFixture fixture;
    {
        SettingsWindow window(*fixture.model, fixture.services());
        window.show();
        EXPECT_EQ(window.currentIndex(), 0);
        // With an account the order is General 0, Notifications 1, Account 2, Logging 3.
        window.setCurrentIndex(3);
        EXPECT_EQ(fixture.model->settingsTab(), SettingsTab::logging);
    }
    SettingsWindow reopened(*fixture.model, fixture.services());
    EXPECT_EQ(reopened.tabText(reopened.currentIndex()), "Logging");

    // The link works in the other direction too: a change in the model moves a window that is
    // already open.
    fixture.model->setSettingsTab(SettingsTab::notifications);
    EXPECT_EQ(reopened.tabText(reopened.currentIndex()), "Notifications");

    fixture.model->setSettingsTab(SettingsTab::account);
    // The remembered tab does not exist in this window, so it falls back to index 0. That fallback
    // must not be written to the model, or the choice would be lost for a window that has the tab.
    SettingsWindow withoutAccount(*fixture.model, fixture.services(false));
    EXPECT_EQ(withoutAccount.currentIndex(), 0);
    EXPECT_EQ(fixture.model->settingsTab(), SettingsTab::account) << "the choice is kept for a later window";
}

TEST(SettingsWindow, TheUpdateSectionStandsBeforeAbout) {
    SettingsWidgetFixture fixture;
    FakeUpdateControls updates;
    auto services = fixture.services();
    services.updates = &updates;
    GeneralSettingsView general(*fixture.model, services);
    general.show();
    auto* section = general.findChild<QGroupBox*>(QStringLiteral("general-updates"));
    auto* about = general.findChild<QGroupBox*>(QStringLiteral("general-about"));
    ASSERT_NE(section, nullptr);
    ASSERT_NE(about, nullptr);
    // The positions mean something only after show() has laid the page out. Both are relative to
    // the parent widget, so the comparison relies on the two boxes sharing one.
    EXPECT_LT(section->geometry().bottom(), about->geometry().top());

    auto* automatic = section->findChild<QCheckBox*>(QStringLiteral("updates-automatic"));
    EXPECT_TRUE(automatic->isChecked());
    // The box starts checked because the fake starts with true; one click must reach the fake as
    // false.
    automatic->click();
    EXPECT_FALSE(updates.automatic);
    QTest::mouseClick(section->findChild<QPushButton*>(QStringLiteral("updates-check")), Qt::LeftButton);
    EXPECT_EQ(updates.checks, 1);
    auto* error = section->findChild<QLabel*>(QStringLiteral("updates-error"));
    EXPECT_FALSE(error->isVisible());

    // These services carry no update controls, and the section is then not created at all, rather
    // than hidden.
    GeneralSettingsView withoutUpdates(*fixture.model, fixture.services());
    EXPECT_EQ(withoutUpdates.findChild<QGroupBox*>(QStringLiteral("general-updates")), nullptr);
}

TEST(SettingsWindow, ASyncErrorSwitchesTheIconAndTheLine) {
    SettingsWidgetFixture fixture;
    GeneralSettingsView general(*fixture.model, fixture.services());
    general.show();
    auto* icon = general.findChild<QLabel*>(QStringLiteral("general-sync-icon"));
    auto* status = general.findChild<QLabel*>(QStringLiteral("general-sync-status"));
    auto* error = general.findChild<QLabel*>(QStringLiteral("general-sync-error"));
    EXPECT_EQ(status->text(), QString::fromUtf8(QuillmereModel::initialSyncStatus.data()));
    EXPECT_FALSE(error->isVisible());
    // Kept as an image so that the later checks can tell both that the icon changed and that it
    // came back to the same pixels.
    const QImage before = icon->pixmap().toImage();

    // The row does not show the model's status word for word: the service name at its start is
    // replaced by a neutral one. The error text, in contrast, is shown as given.
    QuillmereModelTestAccess::setSyncStatus(*fixture.model, "iCloud sync unavailable in this build",
                                            "<b>Zone</b> not found");
    EXPECT_EQ(status->text(), "Sync unavailable in this build");
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), "<b>Zone</b> not found");
    // With plain text the tags in the message appear as characters; a label left to detect the
    // format could render them as bold.
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    EXPECT_TRUE(icon->property("syncError").toBool());
    EXPECT_NE(icon->pixmap().toImage(), before);

    // The status stays the same and only the error goes, which shows that the icon follows the
    // error and not the status line.
    QuillmereModelTestAccess::setSyncStatus(*fixture.model, "iCloud sync unavailable in this build",
                                            std::nullopt);
    EXPECT_FALSE(error->isVisible());
    EXPECT_EQ(icon->pixmap().toImage(), before);
}

TEST(SettingsWindow, TheSyncRowNamesNoOtherPlatformsServiceAndSyncNowNeedsASyncService) {
    const auto cloud = testing::FakeCloud::make();
    for (const bool hasService : {false, true}) {
        SCOPED_TRACE(hasService ? "a sync service" : "the shipped build");
        // A null service leaves the model without sync, which is the case where the button must be
        // disabled.
        SettingsWidgetFixture fixture(true, hasService ? cloud->machine("alice") : nullptr);
        GeneralSettingsView general(*fixture.model, fixture.services());
        general.show();
        auto* sync = general.findChild<QPushButton*>(QStringLiteral("general-sync-now"));
        // The search starts at the button's parent, so that only labels of that part of the page
        // are collected.
        const auto* row = sync->parentWidget();
        QStringList labels;
        for (const QLabel* label : row->findChildren<QLabel*>()) {
            labels.append(label->text());
        }
        EXPECT_TRUE(labels.contains(QStringLiteral("Sync service"))) << labels.join(u'|').toStdString();
        EXPECT_FALSE(labels.join(u'|').contains(QStringLiteral("iCloud")));

        EXPECT_EQ(sync->isEnabled(), hasService);
        // A disabled button ignores the click, so the count stays 0 without a service. With one,
        // the posted work is run first because the button starts a coroutine.
        QTest::mouseClick(sync, Qt::LeftButton);
        runPosted();
        EXPECT_EQ(fixture.syncs, hasService ? 1 : 0);
    }
}

TEST(SettingsWindow, KeepAwakeIsTheModels) {
    SettingsWidgetFixture fixture;
    GeneralSettingsView general(*fixture.model, fixture.services());
    auto* keepAwake = general.findChild<QCheckBox*>(QStringLiteral("general-keep-awake"));
    EXPECT_EQ(keepAwake->text(), "Keep the computer awake during downloads");
    EXPECT_TRUE(keepAwake->isChecked());
    keepAwake->click();
    EXPECT_FALSE(fixture.model->keepAwake());
    // The click is also stored in the defaults, not only held by the model.
    EXPECT_EQ(fixture.fakes.defaults->boolValue("keepAwake"), false);
    fixture.model->setKeepAwake(true);
    EXPECT_TRUE(keepAwake->isChecked());
}

TEST(SettingsWindow, VersionAndNotices) {
    // The application version is shared by the whole process, so it is put back afterwards for the
    // tests that follow.
    const QString previous = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion(QString());
    // An empty version gives the text for 1.0.
    EXPECT_EQ(GeneralSettingsView::versionText(), "Version 1.0");
    QCoreApplication::setApplicationVersion(QStringLiteral("2.3.1"));
    EXPECT_EQ(GeneralSettingsView::versionText(), "Version 2.3.1");
    QCoreApplication::setApplicationVersion(previous);

    const QString fallback = QString::fromLatin1(ThirdPartyNoticesDialog::fallbackText);
    EXPECT_TRUE(ThirdPartyNoticesDialog::noticesText().contains("libzip"));
    testing::TemporaryDirectory folder;
    const auto broken = folder / "ThirdPartyNotices.txt";
    // The byte C3 opens a two-byte UTF-8 sequence and 28 cannot continue it, so the file is not
    // valid UTF-8. The temporary stream is closed at the end of this statement, before the file is
    // read.
    std::ofstream(broken, std::ios::binary) << "Qt \xC3\x28 licence";
    EXPECT_EQ(ThirdPartyNoticesDialog::noticesText(QString::fromStdString(broken.string())), fallback);
    EXPECT_EQ(ThirdPartyNoticesDialog::noticesText(QString::fromStdString((folder / "missing.txt").string())),
              fallback);
}

TEST(SettingsWindow, NoticesOpenAndCloseWithEscape) {
    SettingsWidgetFixture fixture;
    SettingsWindow window(*fixture.model, fixture.services());
    window.show();
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("general-notices")), Qt::LeftButton);
    // The pointer turns null when the dialog is deleted, so the wait at the end proves deletion
    // and not just hiding.
    QPointer<ThirdPartyNoticesDialog> notices = window.findChild<ThirdPartyNoticesDialog*>();
    ASSERT_FALSE(notices.isNull());
    EXPECT_TRUE(notices->isVisible());
    EXPECT_TRUE(notices->findChild<QPlainTextEdit*>()->toPlainText().contains("OpenSSL"));
    // The key goes to the text field inside the dialog, so the test also covers that the field
    // does not swallow Escape.
    QTest::keyClick(notices->findChild<QPlainTextEdit*>(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return notices.isNull(); }));
}

// Every text a person reads in the settings window and its sheets.
QStringList visibleTexts(const QWidget& root) {
    QStringList texts;
    // Hidden widgets are found as well, since nothing here asks for visibility; empty texts are
    // kept in the list.
    for (const auto* label : root.findChildren<QLabel*>()) {
        texts << label->text() << label->toolTip();
    }
    for (const auto* button : root.findChildren<QAbstractButton*>()) {
        texts << button->text() << button->toolTip();
    }
    for (const auto* group : root.findChildren<QGroupBox*>()) {
        texts << group->title() << group->toolTip();
    }
    // findChildren looks only below the root, so the tab titles of a root that is itself a tab
    // widget are read here. For the sheets the cast gives null.
    if (const auto* tabs = qobject_cast<const QTabWidget*>(&root)) {
        for (int index = 0; index < tabs->count(); ++index) {
            texts << tabs->tabText(index) << tabs->tabToolTip(index);
        }
    }
    texts << root.windowTitle();
    return texts;
}

TEST(SettingsWindow, SpeaksOfThisPlatform) {
    SettingsWidgetFixture fixture;
    FakeUpdateControls updates;
    // The update error, the log entry and the denied notifications put the window into states
    // whose wording might otherwise not be created.
    updates.error = "The update service could not start.";
    auto services = fixture.services();
    services.updates = &updates;
    fixture.addLogEntry();
    QuillmereModelTestAccess::setNotificationStatus(*fixture.model, NotificationAuthorization::denied);
    SettingsWindow window(*fixture.model, services);
    window.show();
    SendLogsSheet sheet(*fixture.model, fixture.submitter, &window);
    ThirdPartyNoticesDialog notices(&window);

    // The word boundaries let a word such as "Machine" pass while "Mac" on its own is caught.
    const QRegularExpression foreign(QStringLiteral("Finder|macOS|System Settings|\\bMac\\b"));
    QStringList texts = visibleTexts(window) + visibleTexts(sheet) + visibleTexts(notices);
    // Guards against an empty pass: if the collection found few or no texts, the loop below would
    // succeed without checking much.
    EXPECT_GT(texts.size(), 40);
    for (const QString& text : texts) {
        EXPECT_FALSE(foreign.match(text).hasMatch()) << text.toStdString();
    }
}

} // namespace
} // namespace quillmere
