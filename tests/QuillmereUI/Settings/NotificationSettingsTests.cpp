/*
 * Checks how the notification settings pane mirrors and changes the model: the denied warning, the
 * sound list, the play switch, status refreshes and the command that opens the desktop's own
 * settings. Stored preferences are put in the fake defaults before a model is built over them,
 * while the authorization status is set through a test access helper. Clicks and hand-emitted Qt
 * signals stand in for the user and the platform. Their effects are read from the model, the
 * defaults and the fixture's records of sounds played, refreshes and programs started.
 */
#include "QuillmereUI/Settings/NotificationSettingsView.h"
#include "SettingsWidgetFixture.h"
#include "support/ui/QuillmereModelTestAccess.h"
#include "support/ui/RunTask.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::runPosted;
using testing::SettingsWidgetFixture;

TEST(NotificationSettings, TheWarningRowOnlyForNotifyOnAndDenied) {
    struct Case {
        NotificationAuthorization status;
        bool notify;
        bool warning;
    };
    // The warning needs both conditions: denied with notify off stays quiet, and so does each
    // other status with notify on.
    const Case cases[] = {
        {NotificationAuthorization::denied, true, true},
        {NotificationAuthorization::denied, false, false},
        {NotificationAuthorization::notDetermined, true, false},
        {NotificationAuthorization::authorized, true, false},
        {NotificationAuthorization::provisional, true, false},
        {NotificationAuthorization::ephemeral, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        SCOPED_TRACE(c.notify);
        SettingsWidgetFixture fixture;
        fixture.fakes.defaults->set("notifyWhenFinished", c.notify);
        // The fixture already has a model, so it is replaced by one that starts from the changed
        // defaults. This has to happen before the pane takes its reference.
        fixture.model = std::make_unique<QuillmereModel>(fixture.fakes.services());
        NotificationSettingsView pane(*fixture.model, fixture.services());
        pane.show();
        // The status changes after the pane is shown, so the row must react to the model and not
        // just read it once.
        QuillmereModelTestAccess::setNotificationStatus(*fixture.model, c.status);
        EXPECT_EQ(pane.findChild<QWidget*>(QStringLiteral("notifications-denied"))->isVisible(), c.warning);
        EXPECT_EQ(pane.findChild<QCheckBox*>(QStringLiteral("notifications-notify"))->isChecked(), c.notify);
    }
}

// A stored sound outside the listed ones gets an extra entry: three known sounds plus "Glass" make
// 4, with "Glass" at index 3.
TEST(NotificationSettings, AnUnknownStoredSoundIsLastAndSelected) {
    SettingsWidgetFixture fixture;
    fixture.fakes.defaults->set("finishSound", std::string("Glass"));
    fixture.model = std::make_unique<QuillmereModel>(fixture.fakes.services());
    NotificationSettingsView pane(*fixture.model, fixture.services());
    pane.show();
    auto* sound = pane.findChild<QComboBox*>(QStringLiteral("notifications-sound"));
    ASSERT_EQ(sound->count(), 4);
    EXPECT_EQ(sound->itemText(3), "Glass");
    EXPECT_EQ(sound->currentIndex(), 3);

    // Choosing another plays it once and leaves the unknown one out from then on.
    sound->activated(1);
    EXPECT_EQ(fixture.model->finishSound().name, "complete");
    // Comparing the whole call list also proves that nothing else was played.
    EXPECT_EQ(fixture.fakes.alerts->calls(), std::vector<std::string>{"play complete"});
    EXPECT_EQ(sound->count(), 3);
    EXPECT_EQ(sound->currentIndex(), 1);
    // QComboBox emits activated for a user's pick even when the index stays the same, so the pane
    // has to tell a repeat from a change.
    sound->activated(1);
    EXPECT_EQ(fixture.fakes.alerts->played().size(), 1u) << "the sound already chosen plays nothing";

    fixture.sounds.clear(); // the desktop's sounds cannot be listed
    // Hiding and showing makes the pane list the sounds again.
    pane.hide();
    pane.show();
    // With nothing to list, the chosen sound is still offered, so the box never loses the current
    // choice: 3 entries become 1.
    EXPECT_EQ(sound->count(), 1);
    EXPECT_EQ(sound->itemText(0), "complete");
}

TEST(NotificationSettings, PlayingFollowsTheSwitch) {
    SettingsWidgetFixture fixture;
    NotificationSettingsView pane(*fixture.model, fixture.services());
    pane.show();
    auto* play = pane.findChild<QCheckBox*>(QStringLiteral("notifications-play"));
    auto* sound = pane.findChild<QComboBox*>(QStringLiteral("notifications-sound"));
    auto* playNow = pane.findChild<QPushButton*>(QStringLiteral("notifications-play-sound"));
    EXPECT_TRUE(sound->isEnabled());
    // This button plays the current sound at once, without any change of choice.
    QTest::mouseClick(playNow, Qt::LeftButton);
    EXPECT_EQ(fixture.fakes.alerts->calls(), std::vector<std::string>{"play complete"});

    play->click();
    EXPECT_FALSE(fixture.model->playSoundWhenFinished());
    // The switch reaches the stored defaults as well as the model.
    EXPECT_EQ(fixture.fakes.defaults->boolValue("playSoundWhenFinished"), false);
    EXPECT_FALSE(sound->isEnabled());
    EXPECT_FALSE(playNow->isEnabled());
    // Switching sound off disables the controls but keeps the chosen sound for when it is switched
    // on again.
    EXPECT_EQ(fixture.model->finishSound().name, "complete");
}

TEST(NotificationSettings, RefreshesWhenShownAndWhenTheApplicationBecomesActive) {
    SettingsWidgetFixture fixture;
    NotificationSettingsView pane(*fixture.model, fixture.services());
    // Emits the application's signal by hand, as the test can't rely on the platform to change
    // focus.
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    runPosted();
    EXPECT_EQ(fixture.statusRefreshes, 0) << "not while hidden";
    pane.show();
    runPosted();
    // The platform may report the application active as the pane shows: that refreshes too.
    const int afterShowing = fixture.statusRefreshes;
    EXPECT_GE(afterShowing, 1);
    // Going inactive and back must add exactly one refresh, so the inactive step adds none.
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    runPosted();
    EXPECT_EQ(fixture.statusRefreshes, afterShowing + 1);
}

TEST(NotificationSettings, OpensTheDesktopsNotificationSettings) {
    using Command = NotificationSettingsView::Command;
    // A command is a program and its argument list, compared as a whole below.
    const Command gnome{"gnome-control-center", {"notifications"}};
    const Command kde{"systemsettings", {"kcm_notifications"}};
    EXPECT_EQ(NotificationSettingsView::notificationSettingsCommand("GNOME"), gnome);
    // XDG_CURRENT_DESKTOP may hold several names separated by colons, so one matching entry is
    // enough.
    EXPECT_EQ(NotificationSettingsView::notificationSettingsCommand("ubuntu:GNOME"), gnome);
    EXPECT_EQ(NotificationSettingsView::notificationSettingsCommand("KDE"), kde);
    EXPECT_EQ(NotificationSettingsView::notificationSettingsCommand("XFCE"), std::nullopt);
    EXPECT_EQ(NotificationSettingsView::notificationSettingsCommand(""), std::nullopt);

    SettingsWidgetFixture fixture;
    QuillmereModelTestAccess::setNotificationStatus(*fixture.model, NotificationAuthorization::denied);
    NotificationSettingsView pane(*fixture.model, fixture.services());
    pane.show();
    // The environment belongs to the whole process, so the old value is kept to be put back at the
    // end.
    const QByteArray previous = qgetenv("XDG_CURRENT_DESKTOP");
    auto* open = pane.findChild<QPushButton*>(QStringLiteral("notifications-open-settings"));
    EXPECT_EQ(open->text(), "Open system settings\u2026");
    qputenv("XDG_CURRENT_DESKTOP", "XFCE");
    QTest::mouseClick(open, Qt::LeftButton);
    // A desktop without a known command starts nothing. The same pane then succeeds under KDE, so
    // the variable is read at each click and not when the pane is built.
    EXPECT_TRUE(fixture.started.empty());
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    QTest::mouseClick(open, Qt::LeftButton);
    ASSERT_EQ(fixture.started.size(), 1u);
    EXPECT_EQ(fixture.started[0].first, "systemsettings");
    qputenv("XDG_CURRENT_DESKTOP", previous);
}

} // namespace
} // namespace quillmere
