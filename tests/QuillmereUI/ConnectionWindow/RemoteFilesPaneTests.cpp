/*
 * Exercises the remote files pane against a fake server: what it shows for a folder's state, which
 * actions it enables, and how its path field, table, sort menu and keyboard work together. The
 * fixture owns the model, the browser and the pane. Loads go from the browser to the server, and
 * the pane is then read through its named child widgets. Loading is asynchronous, so tests wait
 * for it to end, or hold a listing back with a gate to look at the time in between. Download
 * requests end at a fake folder picker that records them.
 */
#include "QuillmereCore/RemoteError.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/RemoteFilesPane.h"
#include "QuillmereUI/ConnectionWindow/RemoteSortButton.h"
#include "QuillmereUI/ConnectionWindow/RemoteTable.h"
#include "QuillmereUI/Toolkit/ContentUnavailableView.h"
#include "support/FakeRemoteSession.h"
#include "support/ui/FakeFolderPicker.h"
#include "support/ui/FakeServerProfile.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/QuillmereModelTestAccess.h"
#include "support/ui/RunTask.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::FakeOperation;
using testing::FakeRemoteServer;
using testing::waitUntil;

class RemoteFilesPaneTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the model and the browser are built from its services
    // and logger.
    testing::ModelTestServices fakes;
    std::shared_ptr<FakeRemoteServer> server = std::make_shared<FakeRemoteServer>();
    // Every download panel answers Cancel, so nothing is queued.
    std::shared_ptr<testing::FakeFolderPicker> picker = std::make_shared<testing::FakeFolderPicker>();
    std::unique_ptr<QuillmereModel> model;
    // The browser lives beside the pane, not inside it, so tests can load and select through it
    // directly and see whether the pane follows.
    std::unique_ptr<BrowserModel> browser = std::make_unique<BrowserModel>(fakes.log->logger("browser"));
    ConnectionInstance instance{UUID::random(), testing::fakeServerProfile()};
    // Declared last because it is built on the model, the browser and the instance above, and so
    // has to go before them.
    std::unique_ptr<RemoteFilesPane> pane;

    RemoteFilesPaneTest() {
        server->addDirectory("/home/me");
        // Nine files with the folder, link and socket below make 12 visible entries in /home/me;
        // .profile makes 13 when hidden files are shown. The status texts in the tests depend on
        // these numbers.
        for (int index = 0; index < 9; ++index) {
            server->addFile("/home/me/file" + std::to_string(index) + ".txt", {});
        }
        server->addDirectory("/home/me/folder");
        server->addItem("/home/me/link", RemoteEntryKind::symbolicLink);
        server->addFile("/home/me/.profile", {});
        server->addItem("/home/me/socket", RemoteEntryKind::other);
        // This folder holds nothing but dot-files, so it looks empty until hidden files are shown,
        // unlike /empty, which has no entries at all.
        server->addFile("/dots/.a", {});
        server->addFile("/dots/.b", {});
        server->addDirectory("/empty");
        server->addFile(
            "/long/Quarterly report for the board of directors, final revision with every appendix "
            "and the auditors' notes (2).pdf",
            Bytes(1234567, 0));
        server->addDirectory("/long/Überweisungsbestätigungen und Kontoauszüge der vergangenen zwölf Monate");
        server->addFile("/long/<b>not bold & plain", {}, std::nullopt);
        auto services = fakes.services();
        // The fake connector and picker are put into the services before the model is built from
        // them, so its connections and download panels go to the fakes.
        services.connector = server->connector();
        services.folderPicker = picker;
        model = std::make_unique<QuillmereModel>(services);
        makePane();
    }

    // The pane is shown because isVisible() is false for children of a hidden window, and it has a
    // fixed size so that wrapping and visible rows do not vary with a default.
    void makePane() {
        pane = std::make_unique<RemoteFilesPane>(*model, *browser, instance, RemoteSort());
        pane->resize(900, 560);
        pane->show();
    }

    // A window that has shown nothing yet.
    void startAfresh() {
        // The pane goes first because it works on the browser, which is replaced below. The old
        // load is cancelled and its session closed before that, so nothing from it reaches the new
        // pane. The model, the server and the picker's record carry over.
        pane.reset();
        browser->task().cancel();
        browser->closeSession();
        browser = std::make_unique<BrowserModel>(fakes.log->logger("browser"));
        makePane();
    }

    // Tears down in the order startAfresh() uses, then runs posted work while the server, the
    // model and the fakes still exist for it.
    ~RemoteFilesPaneTest() override {
        pane.reset();
        browser->task().cancel();
        browser->closeSession();
        testing::runPosted();
    }

    // Returns when loading has ended, whether with a listing, a failure or a host-key question;
    // callers check which. The assertion leaves this helper alone, so a timeout is reported while
    // the calling test goes on.
    void loadAndWait(const std::string& path) {
        browser->load(path, instance.profile, server->connector());
        ASSERT_TRUE(waitUntil([&] { return !browser->isLoading(); }));
    }

    // The names each download panel was opened for, on the pane's window.
    std::vector<std::vector<std::string>> downloadPanels() const {
        // The picker's record is not cleared in between, so the result covers the panels opened
        // since the test began. Callers compare the whole list, its size or its last element
        // accordingly.
        std::vector<std::vector<std::string>> panels;
        for (const auto& opened : picker->opened()) {
            EXPECT_TRUE(opened.download);
            EXPECT_EQ(opened.window, pane->window());
            panels.push_back(opened.names);
        }
        return panels;
    }

    // Looks a widget up by object name and type. A missing one is reported under its name, and
    // null is returned.
    template <typename Widget>
    Widget* find(const char* name) const {
        auto* widget = pane->findChild<Widget*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    QString status() const { return find<QLabel>("remote-status")->text(); }

    // With QUILLMERE_SCREENSHOTS set to a folder, the pane as it looks now is saved there for a person to
    // look at (run under xvfb-run with QT_QPA_PLATFORM=xcb for real fonts and styles).
    void saveScreenshot(QString name) const {
        const QString folder = qEnvironmentVariable("QUILLMERE_SCREENSHOTS");
        if (!folder.isEmpty()) {
            // Pending layout and paint work is run first, so that the picture shows the settled
            // pane.
            testing::runPosted();
            // Spaces in the name become hyphens: "only hidden entries" is saved as
            // remote-files-only-hidden-entries.png.
            pane->grab().save(folder + "/remote-files-" + name.replace(' ', '-') + ".png");
        }
    }
    // Visible means on screen with its parents, so a widget inside a hidden page counts as not
    // shown.
    bool shown(const char* name) const { return find<QWidget>(name)->isVisible(); }
};

// The cases run in order on one pane, and each starts from what the one before left behind, so
// they cannot be reordered or removed singly.
TEST_F(RemoteFilesPaneTest, ShowsTheStateOfTheFolder) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        RemotePaneState state;
        bool table;
        bool overlay;
        QString description; // of the empty or failure view
    };
    // Shared by two cases: the loading case sets it to hold the listing of /empty, and the
    // empty-folder case after it releases it.
    std::shared_ptr<testing::FakeGate> gate;
    const Case cases[] = {
        {"nothing listed yet", [] {}, RemotePaneState::content, true, false, {}},
        {"a folder with entries",
         [&] { loadAndWait("/home/me"); },
         RemotePaneState::content,
         true,
         false,
         {}},
        {"loading over the entries",
         [&] {
             // With the listing held at the server, the load cannot finish before the checks, so
             // the loading state stays in place to be examined.
             gate = server->block(FakeOperation::listDirectory, "/empty");
             browser->load("/empty", instance.profile, server->connector());
         },
         RemotePaneState::loading,
         true,
         true,
         {}},
        {"a truly empty folder",
         [&] {
             // Finishes the load that the case before started; no new one is begun.
             gate->release();
             ASSERT_TRUE(waitUntil([&] { return !browser->isLoading(); }));
         },
         RemotePaneState::empty, false, false,
         "Files added to this folder will appear here when you refresh."},
        {"only hidden entries", [&] { loadAndWait("/dots"); }, RemotePaneState::empty, false, false,
         "Turn on Show hidden files to see the contents of this folder."},
        {"hidden entries shown",
         [&] { find<QCheckBox>("remote-show-hidden")->click(); },
         RemotePaneState::content,
         true,
         false,
         {}},
        {"long names", [&] { loadAndWait("/long"); }, RemotePaneState::content, true, false, {}},
        {"a failure over the entries",
         [&] {
             // The failure is set for two calls, so a load that tries the listing a second time
             // fails as well instead of recovering.
             server->fail(FakeOperation::listDirectory, "/home/me", RemoteError::timedOut(), 2);
             loadAndWait("/home/me");
         },
         RemotePaneState::failed, false, false,
         "The connection was interrupted. Reconnect to load this folder. Queued downloads retry "
         "automatically."},
        {"a host-key question with nothing listed",
         [&] {
             // A fresh browser and pane are needed because the earlier cases have listed folders,
             // and this case is about a question with no listing behind it.
             startAfresh();
             server->fail(FakeOperation::connect, instance.profile.host,
                          RemoteError::hostKeyApproval("ssh-ed25519 AAAA", "SHA256:x", false));
             loadAndWait("/home/me");
             ASSERT_TRUE(browser->challenge());
         },
         RemotePaneState::content,
         true,
         false,
         {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.arrange();
        saveScreenshot(testCase.name);
        EXPECT_EQ(pane->state(), testCase.state);
        EXPECT_EQ(shown("remote-table"), testCase.table);
        EXPECT_EQ(shown("remote-loading"), testCase.overlay);
        // The table counts as obscured in each state but content. While loading, it is still
        // visible under the overlay and yet obscured.
        EXPECT_EQ(pane->table().isObscured(), testCase.state != RemotePaneState::content);
        EXPECT_EQ(shown("remote-empty"), testCase.state == RemotePaneState::empty);
        EXPECT_EQ(shown("remote-failure"), testCase.state == RemotePaneState::failed);
        // Just the empty and failed states have a page with a description; for the others both
        // rounds are skipped.
        for (const auto& [state, name] : {std::pair(RemotePaneState::empty, "remote-empty"),
                                          std::pair(RemotePaneState::failed, "remote-failure")}) {
            if (testCase.state != state) {
                continue;
            }
            auto* view = find<ContentUnavailableView>(name);
            EXPECT_EQ(view->description(), testCase.description);
            // Every line of the text fits: none is cut off below the first.
            testing::runPosted();
            const auto* text = view->findChild<QLabel*>("unavailable-description");
            EXPECT_GE(text->height(), text->heightForWidth(text->width()));
        }
    }
}

TEST_F(RemoteFilesPaneTest, PresentsEachFailureWithItsActions) {
    struct Case {
        BrowserFailure failure;
        QString title;
        std::string_view symbol;
        QString description;
        bool edit;
    };
    const Case cases[] = {
        {BrowserFailure::authenticationFailed(AuthenticationMethod::password), "Authentication Failed",
         "person.crop.circle.badge.exclamationmark",
         "The server rejected the username or password. Choose Edit Connection to correct them, then try "
         "again.",
         true},
        {BrowserFailure::authenticationFailed(AuthenticationMethod::privateKey), "Authentication Failed",
         "person.crop.circle.badge.exclamationmark",
         "The server rejected the username or SSH key. Choose Edit Connection to check the username, key, "
         "and "
         "passphrase.",
         true},
        {BrowserFailure::credentialsMissing(), "Credentials Unavailable",
         "person.crop.circle.badge.exclamationmark",
         QString::fromUtf8(RemoteError::credentialsMissing().what()), true},
        {BrowserFailure::other("<b>550</b> No such folder"), "Could Not Open Folder", "wifi.exclamationmark",
         "<b>550</b> No such folder", false},
        {BrowserFailure::interrupted(), "Could Not Open Folder", "wifi.exclamationmark",
         "The connection was interrupted. Reconnect to load this folder. Queued downloads retry "
         "automatically.",
         false},
        {BrowserFailure::unreachable(), "Could Not Open Folder", "wifi.exclamationmark",
         "The server could not be reached. Check that it is running and that the connection's server and "
         "port are right, then reconnect. Queued downloads retry automatically.",
         true},
    };
    // The mapping from failure to texts is a plain function, so the cases are checked without a
    // pane. Edit Connection is expected where changing the profile could help: rejected or missing
    // credentials and an unreachable server, but not an interruption.
    for (const auto& testCase : cases) {
        const auto shownFailure = presentationOf(testCase.failure);
        EXPECT_EQ(shownFailure.title, testCase.title);
        EXPECT_EQ(shownFailure.symbol, testCase.symbol);
        EXPECT_EQ(shownFailure.description, testCase.description);
        EXPECT_EQ(shownFailure.offersEditConnection, testCase.edit);
    }

    // On screen: a key-based profile's rejected login offers both buttons; the texts are plain text.
    instance.profile.authentication = AuthenticationMethod::privateKey;
    // The pane was built with the earlier profile, so it is given the changed one here; the
    // rejected login must be described for a key, not a password.
    pane->setInstance(instance);
    server->fail(FakeOperation::connect, instance.profile.host, RemoteError::authenticationFailed());
    loadAndWait("/home/me");
    auto* view = find<ContentUnavailableView>("remote-failure");
    saveScreenshot("authentication failed");
    EXPECT_EQ(view->title(), "Authentication Failed");
    EXPECT_EQ(view->findChild<QLabel*>("unavailable-description")->textFormat(), Qt::PlainText);
    ASSERT_NE(view->findChild<QPushButton*>("remote-edit-connection"), nullptr);

    // Edit Connection offers the saved profile when there is one, else the instance's own.
    QSignalSpy edits(pane.get(), &RemoteFilesPane::editConnectionRequested);
    // The model has no saved profiles yet, so this first click has to fall back on the instance's
    // profile.
    view->findChild<QPushButton*>("remote-edit-connection")->click();
    // The copy keeps the profile's id and differs in its name, by which the second request can be
    // told from the first.
    ConnectionProfile saved = instance.profile;
    saved.name = "Saved";
    QuillmereModelTestAccess::setProfiles(*model, {saved});
    view->findChild<QPushButton*>("remote-edit-connection")->click();
    ASSERT_EQ(edits.count(), 2);
    EXPECT_EQ(edits.at(0).at(0).value<ConnectionProfile>(), instance.profile);
    EXPECT_EQ(edits.at(1).at(0).value<ConnectionProfile>().name, "Saved");

    // Reconnect loads the starting folder, since nothing was listed.
    view->findChild<QPushButton*>("remote-reconnect")->click();
    // The rejected connect set up above has been used up, so this time the login goes through and
    // the folder is listed.
    ASSERT_TRUE(waitUntil([&] { return !browser->isLoading(); }));
    EXPECT_EQ(browser->path(), "/home/me");
    EXPECT_EQ(pane->state(), RemotePaneState::content);
}

// Nothing listens on the server's port: the page says the server could not be reached, not that a connection
// was interrupted, and offers both ways on.
TEST_F(RemoteFilesPaneTest, AServerThatCannotBeReachedSaysSo) {
    server->fail(FakeOperation::connect, instance.profile.host, RemoteError::unreachable());
    loadAndWait("/home/me");
    auto* view = find<ContentUnavailableView>("remote-failure");
    ASSERT_TRUE(view->isVisible());
    EXPECT_EQ(view->title(), "Could Not Open Folder");
    const QString description = view->findChild<QLabel*>("unavailable-description")->text();
    EXPECT_TRUE(description.startsWith("The server could not be reached.")) << description.toStdString();
    EXPECT_FALSE(description.contains("interrupted"));
    // Being unreachable may come from a wrong host or port, which editing can correct, or from a
    // server that is down, which reconnecting can get past. Both buttons must therefore be there.
    EXPECT_NE(view->findChild<QPushButton*>("remote-edit-connection"), nullptr);
    EXPECT_NE(view->findChild<QPushButton*>("remote-reconnect"), nullptr);
    saveScreenshot("unreachable");
}

TEST_F(RemoteFilesPaneTest, CountsVisibleAndSelectedEntries) {
    loadAndWait("/home/me");
    EXPECT_EQ(status(), "12 items");
    browser->setSelected({"/home/me/file1.txt", "/home/me/file2.txt"});
    EXPECT_EQ(status(), "2 of 12 selected");
    // A selected dot-file counts as selected while hidden, but is not downloaded.
    browser->setSelected({"/home/me/.profile"});
    // The selection counts the hidden .profile while the total still counts the 12 visible
    // entries.
    EXPECT_EQ(status(), "1 of 12 selected");
    EXPECT_FALSE(find<QPushButton>("remote-download")->isEnabled());
    find<QCheckBox>("remote-show-hidden")->click();
    // Showing hidden files raises the total from 12 to 13 and makes the unchanged selection
    // downloadable; nothing is selected anew.
    EXPECT_EQ(status(), "1 of 13 selected");
    EXPECT_TRUE(find<QPushButton>("remote-download")->isEnabled());
}

// The status bar counts the listing on show, and nothing where none is: a failed reload keeps no count of
// the folder listed before, a server that could not be reached never had one.
TEST_F(RemoteFilesPaneTest, NoCountWhereNoListingIsShown) {
    loadAndWait("/home/me");
    browser->setSelected({"/home/me/file1.txt"});
    ASSERT_EQ(status(), "1 of 12 selected");

    // Two failures are set up so that a second attempt at the listing within this load does not
    // bring the folder back.
    server->fail(FakeOperation::listDirectory, "/home/me", RemoteError::timedOut(), 2);
    loadAndWait("/home/me");
    ASSERT_EQ(pane->state(), RemotePaneState::failed);
    EXPECT_EQ(status(), "");
    saveScreenshot("failed reload without a count");

    // Reconnect loads the same folder again. The selection was made before the failure and must
    // have outlasted it, though no count was shown meanwhile.
    find<QPushButton>("remote-reconnect")->click();
    ASSERT_TRUE(waitUntil([&] { return !browser->isLoading(); }));
    ASSERT_EQ(pane->state(), RemotePaneState::content);
    EXPECT_EQ(status(), "1 of 12 selected") << "the folder is on show again, with its selection";

    startAfresh();
    EXPECT_EQ(status(), "") << "nothing listed yet";
    server->fail(FakeOperation::connect, instance.profile.host, RemoteError::unreachable());
    loadAndWait("/home/me");
    ASSERT_EQ(pane->state(), RemotePaneState::failed);
    EXPECT_EQ(status(), "");
}

TEST_F(RemoteFilesPaneTest, EnablesActionsByPathLoadingAndSelection) {
    auto* up = find<QToolButton>("remote-enclosing");
    auto* refresh = find<QToolButton>("remote-refresh");
    auto* download = find<QPushButton>("remote-download");
    EXPECT_FALSE(up->isEnabled()) << "nothing listed";

    // A folder directly below the root, so that a single step up reaches "/" and the button's
    // limit can be checked.
    server->addDirectory("/srv");
    loadAndWait("/srv");
    EXPECT_TRUE(up->isEnabled());
    up->click();
    ASSERT_TRUE(waitUntil([&] { return !browser->isLoading(); }));
    EXPECT_EQ(browser->path(), "/");
    EXPECT_FALSE(up->isEnabled()) << "at the root";
    QSignalSpy tableUp(&pane->table(), &RemoteTable::enclosingFolderRequested);
    pane->table().setFocus();
    // The generation changes with a load, so an unchanged value after the key press shows that
    // none was started.
    const UUID atRoot = browser->generation();
    QTest::keyClick(&pane->table(), Qt::Key_Up, Qt::ControlModifier);
    // The table still sends its request at the root; it is the pane that does not act on it.
    EXPECT_EQ(tableUp.count(), 1);
    EXPECT_EQ(browser->generation(), atRoot) << "the table's Ctrl+Up does nothing at the root";

    // Holds the listing back so that the disabled buttons can be seen during a load that would
    // otherwise end too soon.
    auto gate = server->block(FakeOperation::listDirectory, "/home/me");
    browser->load("/home/me", instance.profile, server->connector());
    EXPECT_FALSE(up->isEnabled());
    EXPECT_FALSE(refresh->isEnabled());
    gate->release();
    ASSERT_TRUE(waitUntil([&] { return !browser->isLoading(); }));
    EXPECT_TRUE(refresh->isEnabled());

    browser->setSelected({"/home/me/link"});
    EXPECT_FALSE(download->isEnabled()) << "a link alone";
    browser->setSelected({"/home/me/socket"});
    EXPECT_FALSE(download->isEnabled()) << "another kind alone";
    // One downloadable entry is enough to enable the button, even with a link beside it. The link
    // is not filtered out here but passed on with the file.
    browser->setSelected({"/home/me/link", "/home/me/file3.txt"});
    EXPECT_TRUE(download->isEnabled());
    download->click();
    const std::vector<std::string> both{"file3.txt", "link"};
    ASSERT_EQ(downloadPanels().size(), 1u);
    auto asked = downloadPanels().front();
    // Sorted because this test is about which entries are passed on; their order has a test of its
    // own below.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, both) << "every selected entry goes to the request";
}

// Thirty files that the server lists in another order than the table's (p10 before p2): a selection of them
// all reaches the download request, and so the queue, in the order the table shows, in either direction.
TEST_F(RemoteFilesPaneTest, ASelectionIsDownloadedInTheOrderTheTableShows) {
    std::vector<std::string> shown;
    for (int index = 1; index <= 30; ++index) {
        shown.push_back("p" + std::to_string(index));
    }
    std::vector<std::string> listed = shown;
    std::reverse(listed.begin(), listed.end());
    // Reversed and then rotated by 7, the server's order runs p23 down to p1 and then p30 down to
    // p24. It matches neither direction of the table, so passing it through unsorted would fail
    // both checks.
    std::rotate(listed.begin(), listed.begin() + 7, listed.end());
    server->addDirectory("/thirty");
    for (const std::string& name : listed) {
        server->addFile("/thirty/" + name, Bytes(static_cast<std::size_t>(name.size()), 'x'));
    }
    loadAndWait("/thirty");
    // Selects everything with the keyboard and returns the names from the latest panel. The last
    // one is taken because the picker also keeps the panel of the earlier call.
    const auto downloadAll = [&] {
        pane->table().setFocus();
        QTest::keyClick(&pane->table(), Qt::Key_A, Qt::ControlModifier);
        EXPECT_EQ(browser->selectedEntries().size(), 30u);
        find<QPushButton>("remote-download")->click();
        const auto panels = downloadPanels();
        return panels.empty() ? std::vector<std::string>{} : panels.back();
    };
    // The expected order is p1, p2, up to p30, so digits in names compare as numbers; comparing by
    // character would put p10 before p2.
    EXPECT_EQ(downloadAll(), shown) << "by name, A to Z";
    find<QAction>("remote-sort-descending")->trigger();
    std::reverse(shown.begin(), shown.end());
    EXPECT_EQ(downloadAll(), shown) << "by name, Z to A";
}

TEST_F(RemoteFilesPaneTest, OpensFoldersDownloadsFilesAndIgnoresLinks) {
    loadAndWait("/home/me");
    RemoteTable& table = pane->table();
    // Finds a listed entry by name, giving an empty entry if there is none.
    const auto entryNamed = [&](const std::string& name) {
        for (const auto& entry : browser->entries()) {
            if (entry.name == name) {
                return entry;
            }
        }
        return RemoteEntry{};
    };
    const UUID before = browser->generation();
    // The table's signal is sent directly, which tests what the pane does with each kind of entry
    // apart from how the table is clicked.
    Q_EMIT table.openRequested(entryNamed("link"));
    Q_EMIT table.openRequested(entryNamed("socket"));
    // Neither a load nor a download panel may come from a link or a socket; the unchanged
    // generation shows the first, the empty list below the second.
    EXPECT_EQ(browser->generation(), before);
    EXPECT_TRUE(downloadPanels().empty());
    Q_EMIT table.openRequested(entryNamed("file4.txt"));
    EXPECT_EQ(downloadPanels(), std::vector<std::vector<std::string>>{{"file4.txt"}});
    Q_EMIT table.openRequested(entryNamed("folder"));
    ASSERT_TRUE(waitUntil([&] { return !browser->isLoading(); }));
    EXPECT_EQ(browser->path(), "/home/me/folder");
}

TEST_F(RemoteFilesPaneTest, ThePathFieldEditsTheBrowsersTextAndLoadsIt) {
    loadAndWait("/home/me");
    auto* field = find<QLineEdit>("remote-path");
    EXPECT_EQ(field->text(), "/home/me");
    field->setFocus();
    // Position 5 is right after "/home", so typing X gives "/homeX/me" and moves the cursor to 6.
    field->setCursorPosition(5);
    QTest::keyClicks(field, "X");
    EXPECT_EQ(browser->pathInput(), "/homeX/me");
    EXPECT_EQ(field->cursorPosition(), 6);
    // A text set by the model keeps the cursor where it was.
    browser->setPathInput("/home/other/place");
    EXPECT_EQ(field->text(), "/home/other/place");
    EXPECT_EQ(field->cursorPosition(), 6);

    // Return loads the text as typed; the table's keys do nothing meanwhile.
    QSignalSpy opened(&pane->table(), &RemoteTable::openRequested);
    // QLineEdit does not report setText() as an edit by the user, so the browser is given the same
    // text separately on the next line.
    field->setText("/dots/");
    browser->setPathInput("/dots/");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !browser->isLoading(); }));
    // The trailing slash that was typed is gone from both the loaded path and the field.
    EXPECT_EQ(browser->path(), "/dots");
    EXPECT_EQ(field->text(), "/dots");
    QTest::keyClick(field, Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(opened.count(), 0);
}

// A folder whose name holds characters that would act shows them written out in the path field, and the path
// still names that folder, as shown and as edited around them.
TEST_F(RemoteFilesPaneTest, ThePathFieldWritesOutControlCharactersAndStillNamesTheFolder) {
    const std::string folder = "/odd/in\u202Ebox\nnew";
    server->addDirectory(folder + "/sub");
    for (const char* name : {"invoice\u202Efdp.exe", "two\nlines.txt", "\u2067isolated\u2069 name.pdf"}) {
        server->addFile(folder + "/" + name, Bytes(2048, 0));
    }
    loadAndWait(folder);
    auto* field = find<QLineEdit>("remote-path");
    EXPECT_EQ(field->text(), "/odd/in\\u{202E}box\\u{000A}new");
    saveScreenshot("names-with-controls");

    field->setFocus();
    // Moves the cursor to the end without selecting, so that the typing adds to the path instead
    // of replacing it.
    field->end(false);
    QTest::keyClicks(field, "/sub");
    // The browser's text keeps the real characters while the field shows them written out. The
    // edit has to be translated back, or the path would name a folder that does not exist.
    EXPECT_EQ(browser->pathInput(), folder + "/sub");
    EXPECT_EQ(field->text(), "/odd/in\\u{202E}box\\u{000A}new/sub");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !browser->isLoading(); }));
    EXPECT_FALSE(browser->error());
    EXPECT_EQ(browser->path(), folder + "/sub");
}

// Tab and Shift+Tab leave the table for the pane's other controls, which the keyboard reaches in turn.
TEST_F(RemoteFilesPaneTest, TabMovesTheFocusOutOfTheTableAndAroundThePane) {
    loadAndWait("/home/me");
    pane->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(pane.get()));
    RemoteTable& table = pane->table();
    table.setFocus();
    // Tab skips disabled widgets, so a row has to be selected for the Download button to be
    // enabled and take its place in the order.
    table.selectRow(0);
    ASSERT_TRUE(table.hasFocus());

    std::vector<std::string> visited;
    // Stops once the focus is back on the table. The limit of 12 steps ends the loop even if the
    // focus is caught somewhere and does not return.
    for (int step = 0; step < 12 && (visited.empty() || visited.back() != "remote-table"); ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.push_back(QApplication::focusWidget()->objectName().toStdString());
    }
    EXPECT_EQ(visited,
              (std::vector<std::string>{"remote-show-hidden", "remote-download", "remote-enclosing",
                                        "remote-path", "remote-refresh", "remote-sort", "remote-table"}));
    QTest::keyClick(&table, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), find<RemoteSortButton>("remote-sort"));
}

// A folder opened after scrolling down a long one shows from its top; going up shows the folder just left
// selected and in view. Each listing arrives some time after the move, as from a slow server.
TEST_F(RemoteFilesPaneTest, AnOpenedFolderShowsFromItsTopAndGoingUpShowsTheFolderLeft) {
    // With 20000 files before it in name order, the folder zz-last is at row 20000, counting from
    // 0. The hidden .cache takes no row.
    constexpr int longFolderFiles = 20000;
    for (int index = 0; index < longFolderFiles; ++index) {
        // The numbers are padded with zeros to the same length, so that the order of the names is
        // the order of the numbers.
        server->addFile(QString::asprintf("/big/file%05d.txt", index).toStdString(), {});
    }
    server->addDirectory("/big/.cache");
    for (int index = 0; index < 300; ++index) {
        server->addFile(QString::asprintf("/big/zz-last/part%03d.txt", index).toStdString(), {});
    }
    RemoteTable& table = pane->table();
    auto* field = find<QLineEdit>("remote-path");
    // Performs one move with the listing held at the server until the request has arrived and
    // loading is confirmed. This puts a definite gap between the user's action and the new rows,
    // so scrolling or selecting too early, on the old rows, would show up in the checks.
    const auto move = [&](const std::string& folder, const std::function<void()>& act) {
        auto gate = server->block(FakeOperation::listDirectory, folder);
        act();
        ASSERT_TRUE(gate->waitForArrivals(1));
        ASSERT_TRUE(browser->isLoading());
        gate->release();
        ASSERT_TRUE(waitUntil([&] { return !browser->isLoading(); }));
        ASSERT_EQ(browser->path(), folder);
        // Scrolling and layout may be posted when the listing arrives, so they are run before the
        // position is examined.
        testing::runPosted();
    };
    const auto expectFromTheTop = [&] {
        EXPECT_EQ(table.verticalScrollBar()->value(), 0);
        EXPECT_EQ(table.rowAt(0), 0);
        EXPECT_TRUE(browser->selected().empty());
    };
    loadAndWait("/big");
    table.setFocus();
    {
        SCOPED_TRACE("opened from the table");
        table.scrollToBottom();
        // Makes sure the table really is scrolled down; otherwise finding it at the top afterwards
        // would prove nothing.
        ASSERT_GT(table.rowAt(0), 0);
        // A person's double click on the last row: the press lands on the row the double click opens.
        const QPoint lastRow = table.visualRect(table.model()->index(longFolderFiles, 0)).center();
        move("/big/zz-last", [&] {
            // The events follow a real double click: a first click, which selects the row, then
            // the double click and its release. The folder opened must not inherit that selection.
            QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, lastRow);
            QTest::mouseDClick(table.viewport(), Qt::LeftButton, {}, lastRow);
            QTest::mouseRelease(table.viewport(), Qt::LeftButton, {}, lastRow);
        });
        expectFromTheTop();
    }
    {
        SCOPED_TRACE("up from the end of a folder");
        table.scrollToBottom();
        ASSERT_GT(table.rowAt(0), 0);
        move("/big", [&] { QTest::keyClick(&table, Qt::Key_Up, Qt::ControlModifier); });
        const QModelIndex left = table.model()->index(longFolderFiles, 0);
        EXPECT_EQ(browser->selected(), PathSet{"/big/zz-last"});
        // The selection has to agree in the browser and in the table, and the current row has to
        // match too, so that arrow keys go on from the folder just left.
        EXPECT_EQ(table.selectionModel()->selectedRows(), QModelIndexList{left});
        EXPECT_EQ(table.currentIndex().row(), left.row());
        EXPECT_TRUE(table.viewport()->rect().contains(table.visualRect(left)));
        // The total is the 20000 files and zz-last; .cache is hidden and not counted.
        EXPECT_EQ(status(), "1 of 20001 selected");
        saveScreenshot("up to the enclosing folder");
    }
    // Replaces the field's whole text by typing, since the selected text gives way to the first
    // character, and loads it with Return. The focus stays in the field, not the table.
    const auto typePath = [&](const std::string& folder) {
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, QString::fromStdString(folder));
        QTest::keyClick(field, Qt::Key_Return);
    };
    {
        SCOPED_TRACE("opened from the path field");
        move("/big/zz-last", [&] { typePath("/big/zz-last"); });
        expectFromTheTop();
    }
    {
        // A hidden folder left behind is not selected out of sight.
        SCOPED_TRACE("up from a hidden folder");
        move("/big/.cache", [&] { typePath("/big/.cache"); });
        // Selecting the hidden folder would leave the user with a selection that no row shows, so
        // going up from it must give an empty selection and the top of the list.
        move("/big", [&] { find<QToolButton>("remote-enclosing")->click(); });
        expectFromTheTop();
    }
}

TEST_F(RemoteFilesPaneTest, TheSortMenuPicksAColumnWithItsOwnDirection) {
    auto* button = find<RemoteSortButton>("remote-sort");
    auto* menu = find<QMenu>("remote-sort-menu");
    QSignalSpy changes(pane.get(), &RemoteFilesPane::sortChanged);
    EXPECT_EQ(button->toolTip(), "Sort by Name, A to Z");
    // The descending title comes first.
    std::vector<QString> orderTitles;
    bool inOrder = false;
    // The menu marks its sections with titled separators. Titles are collected after the one named
    // "Order", and a separator with another text would end the section.
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            inOrder = action->text() == "Order";
            continue;
        }
        if (inOrder) {
            orderTitles.push_back(action->text());
        }
    }
    EXPECT_EQ(orderTitles, (std::vector<QString>{"Z to A", "A to Z"}));

    // Dates start with the newest first, so choosing this column sets the descending direction,
    // which is the false in the expected sort.
    find<QAction>("remote-sort-key-modified")->trigger();
    EXPECT_EQ(pane->sort(), RemoteSort(RemoteSort::Key::modified, false));
    EXPECT_EQ(pane->table().sort(), pane->sort());
    EXPECT_EQ(button->toolTip(), "Sort by Date Modified, Newest First");
    find<QAction>("remote-sort-ascending")->trigger();
    EXPECT_EQ(button->toolTip(), "Sort by Date Modified, Oldest First");
    find<QAction>("remote-sort-key-size")->trigger();
    EXPECT_EQ(pane->sort(), RemoteSort(RemoteSort::Key::size, true));
    // The direction is turned to descending before the column changes, so the ascending result
    // that follows must come from the new column's own default and cannot be left over.
    find<QAction>("remote-sort-descending")->trigger();
    find<QAction>("remote-sort-key-name")->trigger();
    EXPECT_EQ(pane->sort(), RemoteSort(RemoteSort::Key::name, true)) << "a new column resets the direction";
    // Five triggers, five signals: modified, ascending, size, descending and name.
    ASSERT_EQ(changes.count(), 5);
    EXPECT_EQ(changes.at(0).at(0).value<RemoteSort>(), RemoteSort(RemoteSort::Key::modified, false));

    // A header click reaches the menu and the window; the window's own order reaches both without echo.
    Q_EMIT pane->table().sortEdited(RemoteSort(RemoteSort::Key::size, false));
    EXPECT_EQ(button->sort(), RemoteSort(RemoteSort::Key::size, false));
    EXPECT_EQ(changes.count(), 6);
    // An order set from outside reaches the table and the button but is not reported back. The
    // count stays at 6, so a window that answers the signal by setting the sort cannot start a
    // loop.
    pane->setSort(RemoteSort(RemoteSort::Key::modified, true));
    EXPECT_EQ(pane->table().sort(), RemoteSort(RemoteSort::Key::modified, true));
    EXPECT_EQ(button->toolTip(), "Sort by Date Modified, Oldest First");
    EXPECT_EQ(changes.count(), 6);
}

} // namespace
} // namespace quillmere
