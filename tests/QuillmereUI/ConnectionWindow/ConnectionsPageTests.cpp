/*
 * Checks the page that a window without a connection shows, on its own and without that window
 * around it. Profiles and sync states are mostly put straight into the model, and the page is
 * expected to follow them at once; the tests of connecting and syncing go through the store or
 * queue and wait for the outcome. Clicks are sent to the real buttons, found by object name within
 * a row. Editing and deleting come out of the page as signals, while connecting is done by the
 * page itself under the identifier its callback returns.
 */
#include "QuillmereCore/DurableFile.h"
#include "QuillmereUI/AppModel/ModelFixture.h"
#include "QuillmereUI/ConnectionWindow/ConnectionsPage.h"
#include "QuillmereUI/ConnectionWindow/ElidedLabel.h"
#include "support/FakeCloud.h"
#include "support/ui/ApplicationStyles.h"
#include "support/ui/QuillmereModelTestAccess.h"
#include "support/ui/RunTask.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace quillmere {
namespace {

using testing::appLog;
using testing::ModelWithQueue;
using testing::waitUntil;
using Access = QuillmereModelTestAccess;

ConnectionProfile profileNamed(std::string name, std::string host = "files.example.com") {
    ConnectionProfile profile = testing::makeProfile(std::move(host), "deploy");
    profile.name = std::move(name);
    return profile;
}

// A page as a window without a connection shows it.
struct Page {
    // Declared before the page because members are initialised in this order and the page's
    // callback copies the identifier. The tests compare it with the instance that Connect creates.
    const UUID windowID = UUID::random();
    std::unique_ptr<ConnectionsPage> page;

    explicit Page(QuillmereModel& model)
        : page(std::make_unique<ConnectionsPage>(model, [id = windowID] { return id; })) {
        page->resize(900, 600);
        page->show();
    }

    // Hidden rows are left out, since a row may still be a child of the page without being shown.
    // The test is isHidden and not isVisible, so a row counts by its own state and not by that of
    // the widgets around it.
    std::vector<QWidget*> rows() const {
        std::vector<QWidget*> visible;
        for (QWidget* row : page->findChildren<QWidget*>(QStringLiteral("connection-row"))) {
            if (!row->isHidden()) {
                visible.push_back(row);
            }
        }
        return visible;
    }
    // An index past the last shown row throws from at(), which fails the test, and a child that is
    // missing is reported by its name.
    template <typename T>
    T* inRow(std::size_t row, const char* name) const {
        T* found = rows().at(row)->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    void connect(std::size_t row) const {
        QTest::mouseClick(inRow<QPushButton>(row, "connection-connect"), Qt::LeftButton);
    }
};

// Walks through none, one, three and no profiles again, so both directions of the switch between
// welcome and list are covered, as well as a list that grows.
TEST(ConnectionsPage, ShowsTheWelcomeUntilAProfileIsSavedThenOneRowPerProfile) {
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    Page page(model);
    EXPECT_TRUE(page.page->showsWelcome());
    const auto* welcome = page.page->findChild<QLabel*>(QStringLiteral("connections-welcome-text"));
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(welcome->text(),
              QStringLiteral("Connect with SFTP or FTP over TLS to browse files\nand download "
                             "them to your computer."));

    Access::setProfiles(model, {profileNamed("Build Server")});
    EXPECT_FALSE(page.page->showsWelcome());
    ASSERT_EQ(page.rows().size(), 1u);
    EXPECT_EQ(page.inRow<ElidedLabel>(0, "connection-name")->fullText(), QStringLiteral("Build Server"));

    Access::setProfiles(model, {profileNamed("A"), profileNamed("B"), profileNamed("C")});
    ASSERT_EQ(page.rows().size(), 3u);
    // The last of the three rows is checked, so the rows must follow the order of the profiles and
    // the row from the earlier list must not remain in front.
    EXPECT_EQ(page.inRow<ElidedLabel>(2, "connection-name")->fullText(), QStringLiteral("C"));

    Access::setProfiles(model, {});
    EXPECT_TRUE(page.page->showsWelcome());
}

// The default depends on the protocol and not on the number alone: 990 is named for explicit TLS,
// whose default is 21, and left out for implicit TLS, where 990 is the default. Both kinds read
// "FTPS".
TEST(ConnectionsPage, SubtitleNamesThePortOnlyWhenItIsNotTheProtocolsDefault) {
    struct Case {
        ConnectionProtocol protocol;
        std::uint16_t port;
        const char* subtitle;
    };
    const Case cases[] = {
        {ConnectionProtocol::sftp, 22, "SFTP · deploy@fileserver"},
        {ConnectionProtocol::sftp, 2222, "SFTP · deploy@fileserver:2222"},
        {ConnectionProtocol::ftpsExplicit, 21, "FTPS · deploy@fileserver"},
        {ConnectionProtocol::ftpsExplicit, 990, "FTPS · deploy@fileserver:990"},
        {ConnectionProtocol::ftpsImplicit, 990, "FTPS · deploy@fileserver"},
    };
    for (const auto& c : cases) {
        ConnectionProfile profile = profileNamed("Files", "fileserver");
        profile.connectionProtocol = c.protocol;
        profile.port = c.port;
        EXPECT_EQ(ConnectionsPage::subtitle(profile), QString::fromUtf8(c.subtitle));
    }
}

// Names, hosts and sync messages come from outside the program, and Qt labels and tool tips may
// take text with tags for rich text. Each place must show the characters themselves, either as
// plain text or escaped.
TEST(ConnectionsPage, ServerTextsAreShownAsWrittenAndALongHostIsShortenedInTheMiddle) {
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    Page page(model);
    // Long enough not to fit a row of the 900 pixel wide page, so the subtitle has to be
    // shortened.
    const std::string host = "a-very-long-host-name-that-goes-on-and-on-and-on-and-on-and-on-and-on-and-on-"
                             "and-on-and-on-and-on-and-on-and-on.example.com";
    Access::setProfiles(model, {profileNamed("<b>x</b>", host)});
    Access::setSyncStatus(model, "<i>Synced</i>", "<b>quota</b> & more");

    auto* name = page.inRow<ElidedLabel>(0, "connection-name");
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_EQ(name->text(), QStringLiteral("<b>x</b>"));
    auto* remove = page.inRow<QToolButton>(0, "connection-delete");
    EXPECT_EQ(remove->accessibleName(), QStringLiteral("Delete <b>x</b>"));
    // A tool tip has no plain text setting and Qt guesses its format, so the name must be escaped
    // there: "<b>" becomes "&lt;b&gt;". The accessible name is not rendered as markup and keeps
    // the name as written.
    EXPECT_TRUE(remove->toolTip().contains(QStringLiteral("Delete &lt;b&gt;x&lt;/b&gt;")))
        << remove->toolTip().toStdString();
    EXPECT_EQ(page.inRow<QPushButton>(0, "connection-connect")->accessibleName(),
              QStringLiteral("Connect to <b>x</b>"));

    auto* subtitle = page.inRow<ElidedLabel>(0, "connection-subtitle");
    // The label's text is what is painted, while fullText keeps the whole subtitle, so a shorter
    // text proves that it was cut.
    const QString shown = subtitle->text();
    EXPECT_LT(shown.size(), subtitle->fullText().size());
    // Cutting in the middle keeps the two telling ends, the user with the start of the host and
    // the domain. The character looked for below is the ellipsis that marks the gap.
    EXPECT_TRUE(shown.startsWith(QStringLiteral("SFTP · deploy@a-very"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral(".example.com"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));

    auto* status = page.page->findChild<QLabel*>(QStringLiteral("connections-sync-status"));
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
    EXPECT_EQ(status->text(), QStringLiteral("<i>Synced</i>"));
}

// The warning label exists from the start and is only shown or hidden, so the pointer taken once
// stays good through all three states. The error's text is carried by the tool tip.
TEST(ConnectionsPage, TheSyncWarningShowsTheErrorUntilARefreshClearsIt) {
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    Page page(model);
    auto* warning = page.page->findChild<QLabel*>(QStringLiteral("connections-sync-warning"));
    EXPECT_FALSE(warning->isVisible());
    Access::setSyncStatus(model, "Sync failed", "The account is full.");
    EXPECT_TRUE(warning->isVisible());
    EXPECT_TRUE(warning->toolTip().contains(QStringLiteral("The account is full.")));
    // An empty error is what hides the warning; the status text plays no part in these checks.
    Access::setSyncStatus(model, "Synced", std::nullopt);
    EXPECT_FALSE(warning->isVisible());
}

// The same steps run with and without a sync service, so the text and the state of the button can
// only come from the service being there.
TEST(ConnectionsPage, SyncNowNeedsASyncServiceAndTheStatusSpeaksOfOneInThisPlatformsWords) {
    struct Case {
        const char* name;
        bool hasService;
        QString statusShown;
    };
    const std::vector<Case> cases{
        {"the shipped build", false, QStringLiteral("Sync unavailable in this build")},
        {"a sync service", true, QStringLiteral("Waiting for the sync service")},
    };
    // Shared by the cases and declared outside the loop, so it outlives each model that may hold a
    // machine of it.
    const auto cloud = testing::FakeCloud::make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ModelTestServices fakes;
        QuillmereModel::Services services = fakes.services();
        if (c.hasService) {
            services.cloud = cloud->machine("alice");
        }
        QuillmereModel model(std::move(services));
        // Sync is started before the refresh and the page, so the page opens on the status that
        // the store reports once it knows whether it has a service.
        model.connections()->startSync(true);
        testing::runToEnd(model.refresh());
        Page page(model);
        auto* status = page.page->findChild<QLabel*>(QStringLiteral("connections-sync-status"));
        auto* syncNow = page.page->findChild<QPushButton*>(QStringLiteral("connections-sync-now"));
        EXPECT_EQ(status->text(), c.statusShown);
        EXPECT_EQ(syncNow->isEnabled(), c.hasService);

        // Sync Now reaches the store and publishes what it says; disabled, it does nothing.
        QTest::mouseClick(syncNow, Qt::LeftButton);
        // With a service the answer comes later and is awaited in the model first, then compared
        // with the label. Without one Qt drops the click on the disabled button, and the posted
        // events are run so that a late change would still be seen.
        if (c.hasService) {
            EXPECT_TRUE(waitUntil([&] { return model.syncStatus() == "Connections are up to date"; }));
            EXPECT_EQ(status->text(), QStringLiteral("Connections are up to date"));
        } else {
            testing::runPosted();
            EXPECT_EQ(status->text(), c.statusShown);
        }
    }
}

// The page must not act on its own here: each click ends in a signal, and the model has to be the
// same afterwards. The window decides what to do with the requests.
TEST(ConnectionsPage, EditNewAndTrashOnlyAskTheWindow) {
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    Page page(model);
    QSignalSpy editor(page.page.get(), &ConnectionsPage::editorRequested);
    QSignalSpy deletion(page.page.get(), &ConnectionsPage::deleteRequested);

    // Clicked while there are no profiles, since the welcome is shown only then. The buttons used
    // next belong to the list, which needs the profile set first.
    QTest::mouseClick(page.page->findChild<QPushButton*>(QStringLiteral("connections-welcome-new")),
                      Qt::LeftButton);
    const ConnectionProfile profile = profileNamed("Files");
    Access::setProfiles(model, {profile});
    QTest::mouseClick(page.page->findChild<QPushButton*>(QStringLiteral("connections-new")), Qt::LeftButton);
    QTest::mouseClick(page.inRow<QPushButton>(0, "connection-edit"), Qt::LeftButton);
    QTest::mouseClick(page.inRow<QToolButton>(0, "connection-delete"), Qt::LeftButton);

    // Three requests in the order of the clicks: the welcome's button, the list's button and the
    // row's "Edit…". The first two carry no profile, the third carries the one of its row.
    ASSERT_EQ(editor.size(), 3);
    const auto request = [&](int index) {
        return editor.at(index).at(0).value<EditorRequest>();
    };
    EXPECT_FALSE(request(0).profile);
    EXPECT_FALSE(request(1).profile);
    EXPECT_EQ(request(2).profile, profile);
    // Two requests for a new connection hold the same lack of a profile, so the identifier is what
    // lets a second press count as a new request.
    EXPECT_NE(request(0).id, request(1).id);
    ASSERT_EQ(deletion.size(), 1);
    EXPECT_EQ(deletion.at(0).at(0).value<ConnectionProfile>(), profile);
    // Nothing was deleted or connected.
    EXPECT_EQ(model.profiles().size(), 1u);
    EXPECT_TRUE(appLog(*fakes.log, "Opening connection window").empty());
}

// Tab goes from "New Connection…" to each button of a row in turn, with no stop between that shows nothing,
// and each shows that it has focus, the borderless "Edit…" and trash buttons too, in the styles Qt carries.
TEST(ConnectionsPage, EveryButtonOfARowShowsItsFocus) {
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    for (const QString& style : testing::builtInStyles()) {
        SCOPED_TRACE(style.toStdString());
        // Applied before the page is made and kept until after it is gone, so the page is built,
        // painted and destroyed under one style.
        testing::ApplicationStyle applied(style);
        Page page(model);
        Access::setProfiles(model, {profileNamed("Build Server")});
        // Focus and painting can be relied on only once the window is really on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.page.get()));
        // Listed in the order Tab is expected to reach them, because the loop below compares the
        // focused widget with each entry in turn.
        QWidget* buttons[] = {page.inRow<QPushButton>(0, "connection-edit"),
                              page.inRow<QToolButton>(0, "connection-delete"),
                              page.inRow<QPushButton>(0, "connection-connect")};
        // Taken before the keyboard focus is moved into the row, to have something to compare
        // with: a button that looks the same with focus fails the test.
        std::vector<QImage> unfocused;
        for (QWidget* button : buttons) {
            unfocused.push_back(testing::picture(*button));
        }
        // The reason matters, as styles may draw the focus mark only when the focus came from the
        // keyboard.
        page.page->findChild<QPushButton*>(QStringLiteral("connections-new"))->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        for (std::size_t index = 0; index < std::size(buttons); ++index) {
            SCOPED_TRACE(buttons[index]->objectName().toStdString());
            // Stops at the first wrong widget, since after an extra or missing stop the remaining
            // comparisons would be made on the wrong buttons.
            ASSERT_EQ(QApplication::focusWidget(), buttons[index]);
            EXPECT_NE(testing::picture(*buttons[index]), unfocused[index]);
            if (index == 0) {
                // Saved once for each style, while the first button has the focus, so the look can
                // also be judged by eye. The style's name in the file name keeps the pictures
                // apart.
                page.page->grab().save(QDir::current().filePath("connections-page-focus-" + style + ".png"));
            }
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        // Empties the model, which all the styles share, so the next page starts without rows like
        // the first one did.
        Access::setProfiles(model, {});
    }
}

TEST(ConnectionsPage, ConnectCreatesTheInstanceOfTheWindowOnceHoweverOftenItIsPressed) {
    ModelWithQueue m;
    const ConnectionProfile profile = profileNamed("Files");
    m.model->connections()->save(profile);
    testing::runToEnd(m.model->refresh());
    Page page(*m.model);

    // A double click: both presses land before the first creation has reached the queue.
    page.connect(0);
    page.connect(0);
    // Read before the event loop has run again, so the page must set this mark during the click
    // itself. That is what lets it drop the second press.
    EXPECT_TRUE(page.page->isConnecting());
    ASSERT_TRUE(waitUntil([&] { return !page.page->isConnecting(); }));

    const auto instances = m.model->transfers().instances;
    ASSERT_EQ(instances.size(), 1u);
    // The instance takes the identifier of the window, not a new one, and so the window that asked
    // for it is the one that turns to it.
    EXPECT_EQ(instances.front().id, page.windowID);
    EXPECT_EQ(instances.front().profile, profile);
    EXPECT_EQ(appLog(*m.fakes.log, "Opening connection window").size(), 1u);
    EXPECT_EQ(m.model->errorMessage(), std::nullopt);

    // Once it has ended, Connect works again; the queue refuses the identifier in use, and the alert says so.
    page.connect(0);
    ASSERT_TRUE(waitUntil([&] { return m.model->errorMessage().has_value(); }));
    // The second log line shows that this press really led to an attempt and was not swallowed by
    // a mark left over from the first.
    EXPECT_EQ(appLog(*m.fakes.log, "Opening connection window").size(), 2u);
}

// The store could not be opened, so connecting fails with the same message that the startup error
// carries. The page must come out of it ready for another try, with its row still there.
TEST(ConnectionsPage, AFailingConnectRaisesTheAlertAndLeavesThePageAsItWas) {
    testing::ModelTestServices fakes;
    // Has to precede the model, which reads the saved data when it is built. The assertion after
    // it makes sure that the data was really refused, as the rest of the test means nothing
    // otherwise.
    writeFileAtomically(fakes.dataFolder() / "connections.json", "{");
    QuillmereModel model(fakes.services());
    ASSERT_TRUE(model.startupError());
    Page page(model);
    // Put straight into the model, because a store that failed to open has no profiles to publish
    // and there would be no row to press.
    Access::setProfiles(model, {profileNamed("Files")});
    page.connect(0);
    ASSERT_TRUE(waitUntil([&] { return model.errorMessage().has_value(); }));
    EXPECT_EQ(*model.errorMessage(), StartupDataError::message);
    EXPECT_FALSE(page.page->isConnecting());
    EXPECT_EQ(page.rows().size(), 1u);
}

} // namespace
} // namespace quillmere
