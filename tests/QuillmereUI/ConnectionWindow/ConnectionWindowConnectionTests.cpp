#include "ConnectionWindowFixture.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereUI/ConnectionWindow/ConnectionsPage.h"
#include "QuillmereUI/ConnectionWindow/DeleteConnection.h"
#include "QuillmereUI/ConnectionWindow/RemoteFilesPane.h"
#include "QuillmereUI/Toolkit/ContentUnavailableView.h"
#include "QuillmereUI/Transfers/QueuePane.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferListView.h"
#include "QuillmereUI/Transfers/TransferRowEditor.h"
#include "QuillmereUI/Trust/ConnectionEditorDialog.h"
#include "support/TemporaryDirectory.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

// What a window does when its connection changes under it: an edit that corrects it, a deletion, a server
// whose host key changed while the window still held a session from before.

namespace quillmere {
namespace {

using testing::buildServer;
using testing::queueOf;
using testing::runPosted;
using testing::runToEnd;
using testing::waitUntil;
using testing::WindowWorld;

const std::string firstKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFirstKeyOfTheServer";
const std::string secondKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAISecondKeyOfTheServer";

std::string fingerprintOf(const std::string& key) {
    return "SHA256:" + key.substr(key.size() - 12);
}

// The in-memory server behind a door that checks what a real one checks, in its order: something answers on
// the port, the host key is the one the profile trusts, the user name is known.
class Door {
public:
    void setPorts(std::set<std::uint16_t> ports) {
        std::lock_guard lock(state_->mutex);
        state_->ports = std::move(ports);
    }
    void setHostKey(std::string key) {
        std::lock_guard lock(state_->mutex);
        state_->hostKey = std::move(key);
    }
    void adjust(QuillmereModel::Services& services) const {
        services.connector = [state = state_, inner = services.connector](const ConnectionProfile& profile,
                                                                          std::stop_token stop) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->ports.contains(profile.port)) {
                    throw RemoteError::disconnected();
                }
                if (profile.trustedHostKey != state->hostKey) {
                    throw RemoteError::hostKeyApproval(state->hostKey, fingerprintOf(state->hostKey),
                                                       profile.trustedHostKey.has_value());
                }
                if (profile.username != "deploy") {
                    throw RemoteError::authenticationFailed();
                }
            }
            return inner(profile, std::move(stop));
        };
    }

private:
    struct State {
        std::mutex mutex;
        std::set<std::uint16_t> ports{2222};
        std::string hostKey = firstKey;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A window with the application's own parts: the real editor and the real transfers pane.
std::unique_ptr<ConnectionWindow> openWindow(WindowWorld& world, const UUID& id) {
    auto window = std::make_unique<ConnectionWindow>(
        world.model(), world.opener, id, ConnectionWindow::modelParts(world.model(), world.opener));
    window->resize(1120, 700);
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return window;
}

// What the test saw, for people to look at: into the folder the test runs in.
void screenshot(QWidget& widget, const std::string& name) {
    runPosted();
    const QString file =
        QDir::current().filePath(QString::fromStdString("connection-window-" + name + ".png"));
    EXPECT_TRUE(widget.grab().save(file)) << file.toStdString();
}

bool lists(const ConnectionWindow& window, const char* name) {
    for (const RemoteEntry& entry : window.browser().entries()) {
        if (entry.name == name) {
            return !window.browser().isLoading() && !window.browser().error();
        }
    }
    return false;
}

QPushButton* shownButton(const QWidget& parent, const char* name) {
    auto* button = parent.findChild<QPushButton*>(QString::fromLatin1(name));
    return button != nullptr && button->isVisible() ? button : nullptr;
}

QAction* editAction(const ConnectionWindow& window) {
    return window.findChild<QAction*>(QStringLiteral("connection-edit"));
}

ContentUnavailableView* shownPage(const ConnectionWindow& window, const char* name) {
    auto* page = window.findChild<ContentUnavailableView*>(QString::fromLatin1(name));
    return page != nullptr && page->isVisible() ? page : nullptr;
}

// The editor the window opened, once it has read the saved password.
ConnectionEditorDialog* openedEditor(const ConnectionWindow& window) {
    auto* editor = qobject_cast<ConnectionEditorDialog*>(window.editorSheet());
    EXPECT_NE(editor, nullptr);
    if (editor != nullptr) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(editor));
        runToEnd(editor->editor().loaded());
    }
    return editor;
}

void retype(QWidget& editor, const char* field, const QString& text) {
    auto* edit = editor.findChild<QLineEdit*>(QString::fromLatin1(field));
    ASSERT_NE(edit, nullptr) << field;
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

void trustTheSheet(const ConnectionWindow& window) {
    QTest::mouseClick(
        window.hostApprovalSheet()->findChild<QPushButton*>(QStringLiteral("host-approval-trust")),
        Qt::LeftButton);
}

// "Choose Edit Connection to correct them, then try again": the corrected user name or port is what the
// window connects with once the editor saved it, without closing the window. A window that was browsing
// connects anew too when its server changed. The editor drops the old server's trusted key, so the window
// asks about the key first, for the corrected server.
TEST(ConnectionWindowSavedProfile, AnEditOfTheWindowsOwnConnectionReachesItWhateverChanged) {
    struct Case {
        const char* name;
        std::uint16_t port;
        const char* username;
        // The page the wrong value leads to; null: the folder lists.
        const char* failureTitle;
        const char* field;
        QString corrected;
    };
    const Case cases[] = {
        {"user name", 2222, "wrong", "Authentication Failed", "connection-editor-username",
         QStringLiteral("deploy")},
        {"port", 1, "deploy", "Could Not Open Folder", "connection-editor-port", QStringLiteral("2222")},
        {"browsing, the server moved to another port", 2222, "deploy", nullptr, "connection-editor-port",
         QStringLiteral("2223")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionProfile profile = buildServer();
        profile.port = c.port;
        profile.username = c.username;
        profile.trustedHostKey = firstKey;
        const ConnectionInstance instance(UUID::random(), profile, 2);
        Door door;
        door.setPorts({2222, 2223});
        WindowWorld world(queueOf({instance}), [&](QuillmereModel::Services& s) { door.adjust(s); });
        runToEnd(world.model().saveProfile(profile, ConnectionCredential::password("s3cret"), std::nullopt));
        auto window = openWindow(world, instance.id);
        if (c.failureTitle != nullptr) {
            ContentUnavailableView* failure = nullptr;
            ASSERT_TRUE(
                waitUntil([&] { return (failure = shownPage(*window, "remote-failure")) != nullptr; }));
            EXPECT_EQ(failure->title(), QString::fromUtf8(c.failureTitle));
            screenshot(*window, std::string("before-correcting-") + c.field);
        } else {
            ASSERT_TRUE(waitUntil([&] { return lists(*window, "readme.txt"); }));
        }
        const std::size_t connectionsBefore = world.server->connectionCount();

        if (QPushButton* edit = shownButton(*window, "remote-edit-connection")) {
            QTest::mouseClick(edit, Qt::LeftButton);
        } else {
            editAction(*window)->trigger();
        }
        ConnectionEditorDialog* editor = openedEditor(*window);
        ASSERT_NE(editor, nullptr);
        retype(*editor, c.field, c.corrected);
        QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("connection-editor-save")),
                          Qt::LeftButton);

        ASSERT_TRUE(waitUntil([&] { return window->hostApprovalSheet() != nullptr; }));
        const ConnectionProfile asked = window->hostApprovalSheet()->challenge().profile;
        EXPECT_EQ(asked.username, "deploy");
        EXPECT_EQ(QString::number(asked.port),
                  c.field == std::string("connection-editor-port") ? c.corrected : QString::number(c.port));
        trustTheSheet(*window);
        // Listed through a session made with the corrected values (a browsing window still shows the old
        // server's rows until then).
        ASSERT_TRUE(waitUntil([&] {
            const auto& session = window->browser().sessionProfile();
            return session && session->username == asked.username && session->port == asked.port &&
                   lists(*window, "readme.txt");
        }));
        EXPECT_GT(world.server->connectionCount(), connectionsBefore);
        EXPECT_EQ(window->instance()->profile.port, asked.port);
        EXPECT_EQ(window->windowTitle(), QStringLiteral("Build Server \u2014 deploy@fileserver"));
        EXPECT_EQ(world.model().errorMessage(), std::nullopt);
        screenshot(*window, std::string("after-correcting-") + c.field);
        window->close();
    }
}

// An edit made elsewhere: the window whose connection failed connects with the profile as saved now; the
// window that is browsing keeps the server it shows (and its downloads theirs) until it needs a new
// connection.
TEST(ConnectionWindowSavedProfile, AFailedWindowConnectsAsTheProfileIsSavedNowABrowsingOneKeepsItsServer) {
    ConnectionProfile profile = buildServer();
    profile.trustedHostKey = firstKey;
    Door door;
    WindowWorld world(std::nullopt, [&](QuillmereModel::Services& s) { door.adjust(s); });
    const auto save = [&](const char* username) {
        profile.username = username;
        runToEnd(world.model().saveProfile(profile, std::nullopt, std::nullopt));
    };
    save("deploy");
    const auto connectNew = [&](const ConnectionProfile& saved) {
        const UUID id = UUID::random();
        runToEnd(world.model().createInstance(saved, id));
        return openWindow(world, id);
    };
    auto browsing = connectNew(profile);
    ASSERT_TRUE(waitUntil([&] { return lists(*browsing, "readme.txt"); }));

    save("nobody");
    auto failing = connectNew(profile);
    ContentUnavailableView* failure = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (failure = shownPage(*failing, "remote-failure")) != nullptr; }));
    EXPECT_EQ(failure->title(), QStringLiteral("Authentication Failed"));
    EXPECT_EQ(browsing->instance()->profile.username, "deploy");
    const std::size_t browsingSessions = world.server->connectionCount();

    save("deploy");
    ASSERT_TRUE(waitUntil([&] { return lists(*failing, "readme.txt"); }));
    EXPECT_EQ(failing->browser().sessionProfile()->username, "deploy");
    EXPECT_EQ(failing->windowTitle(), QStringLiteral("Build Server \u2014 deploy@fileserver"));
    runToEnd(world.model().refresh());
    runPosted();
    // One new connection, the failed window's; the browsing one went on with its session.
    EXPECT_EQ(world.server->connectionCount(), browsingSessions + 1);
    EXPECT_TRUE(lists(*browsing, "readme.txt"));
    EXPECT_EQ(world.model().errorMessage(), std::nullopt);
}

// "Delete and Remove Password" in one window while another shows the connection: that window says the
// connection was deleted, keeps its downloads, and nothing in it saves the connection back.
TEST(ConnectionWindowSavedProfile, TheWindowOfADeletedConnectionSaysSoAndCannotSaveItBack) {
    ConnectionProfile profile = buildServer();
    profile.trustedHostKey = firstKey;
    const ConnectionInstance instance(UUID::random(), profile, 2);
    const TransferJob queued = TransferJob::make(instance.id, "/home/deploy/readme.txt",
                                                 testing::makeDestination("readme.txt", "/tmp/downloads"));
    Door door;
    WindowWorld world(queueOf({instance}, {queued}), [&](QuillmereModel::Services& s) { door.adjust(s); });
    runToEnd(world.model().saveProfile(profile, ConnectionCredential::password("s3cret"), std::nullopt));
    auto shown = openWindow(world, instance.id);
    ASSERT_TRUE(waitUntil([&] { return lists(*shown, "readme.txt"); }));
    // An editor open in it before the deletion.
    editAction(*shown)->trigger();
    ConnectionEditorDialog* editor = openedEditor(*shown);
    ASSERT_NE(editor, nullptr);

    auto other = openWindow(world, UUID::random());
    QTest::mouseClick(other->connectionsPage()->findChild<QToolButton*>(QStringLiteral("connection-delete")),
                      Qt::LeftButton);
    ASSERT_NE(other->deletionAlert(), nullptr);
    QTest::mouseClick(other->deletionAlert()->removeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !world.model().credentials()->read(profile.credentialID); }));

    ContentUnavailableView* deleted = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (deleted = shownPage(*shown, "remote-deleted")) != nullptr; }));
    EXPECT_EQ(deleted->title(), QStringLiteral("Connection Deleted"));
    EXPECT_EQ(
        deleted->description(),
        QStringLiteral("\u201cBuild Server\u201d was deleted, so this window no longer opens its folders. "
                       "Downloads already in its list go on. To browse this server again, add it as a "
                       "new connection."));
    EXPECT_EQ(shownPage(*shown, "remote-failure"), nullptr);
    screenshot(*shown, "connection-deleted");
    EXPECT_FALSE(
        shown->remoteFilesPane()->findChild<QPushButton*>(QStringLiteral("remote-download"))->isEnabled());
    EXPECT_FALSE(shown->remoteFilesPane()->findChild<QLineEdit*>(QStringLiteral("remote-path"))->isEnabled());
    EXPECT_EQ(shown->browser().session(), nullptr);
    EXPECT_FALSE(editAction(*shown)->isEnabled());
    EXPECT_EQ(editAction(*shown)->toolTip(), QStringLiteral("This connection was deleted"));
    // The downloads stay with the window.
    ASSERT_EQ(shown->layout(), ConnectionWindow::Layout::connected);
    const auto* pane = qobject_cast<const QueuePane*>(shown->queuePane());
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->listModel().row(queued.id).has_value());

    // The editor that was open refuses to save it back.
    QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("connection-editor-save")),
                      Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return editor->editor().error().has_value(); }));
    EXPECT_EQ(*editor->editor().error(), DeletedConnectionError::message);
    editor->reject();
    runPosted();
    // The toolbar offers no editor any more.
    editAction(*shown)->trigger();
    EXPECT_EQ(shown->editorSheet(), nullptr);

    runToEnd(world.model().refresh());
    EXPECT_TRUE(world.model().profiles().empty());
    EXPECT_TRUE(world.model().connections()->viewState().profiles.empty());
    EXPECT_FALSE(world.model().credentials()->read(profile.credentialID));
    EXPECT_EQ(world.m.queue().instance(instance.id)->profile, profile);
}

// A download stopped because the server's SSH identity changed, while the window still holds a session made
// with the old key. The row's Open Connection makes the window connect again, and the sheet shows the new
// fingerprint; trusting it gives the connection, and so the download, the new key.
TEST(ConnectionWindowSavedProfile, OpenConnectionOnADownloadStoppedByAChangedHostKeyAsksAboutTheNewKey) {
    ConnectionProfile profile = buildServer();
    profile.trustedHostKey = firstKey;
    const ConnectionInstance instance(UUID::random(), profile, 2);
    const TransferJob stopped =
        testing::inState(TransferJob::make(instance.id, "/home/deploy/readme.txt",
                                           testing::makeDestination("readme.txt", "/tmp/downloads")),
                         TransferState::needsAttention(TransferIssue::hostKeyChanged));
    Door door;
    WindowWorld world(queueOf({instance}, {stopped}), [&](QuillmereModel::Services& s) { door.adjust(s); });
    runToEnd(world.model().saveProfile(profile, ConnectionCredential::password("s3cret"), std::nullopt));
    auto window = openWindow(world, instance.id);
    ASSERT_TRUE(waitUntil([&] { return lists(*window, "readme.txt"); }));
    door.setHostKey(secondKey);

    auto* pane = qobject_cast<QueuePane*>(window->queuePane());
    ASSERT_NE(pane, nullptr);
    TransferRowEditor* row = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        const std::optional<int> index = pane->listModel().row(stopped.id);
        row = index ? pane->listView().editor(*index) : nullptr;
        return row != nullptr;
    }));
    auto* open = row->findChild<QPushButton*>(QStringLiteral("transfer-open-connection"));
    ASSERT_TRUE(open != nullptr && open->isVisible());
    QTest::mouseClick(open, Qt::LeftButton);

    EXPECT_EQ(world.opener.calls, std::vector<std::string>{"open " + instance.id.uuidString()});
    ASSERT_TRUE(waitUntil([&] { return window->hostApprovalSheet() != nullptr; }));
    const HostChallenge& asked = window->hostApprovalSheet()->challenge();
    EXPECT_TRUE(asked.changed);
    EXPECT_EQ(asked.fingerprint, fingerprintOf(secondKey));
    EXPECT_EQ(window->hostApprovalSheet()->findChild<QLabel*>(QStringLiteral("host-approval-title"))->text(),
              QStringLiteral("Server Identity Changed"));
    screenshot(*window->hostApprovalSheet(), "open-connection-host-key-changed");

    trustTheSheet(*window);
    ASSERT_TRUE(waitUntil([&] { return lists(*window, "readme.txt") && !window->hostApprovalSheet(); }));
    EXPECT_EQ(world.m.queue().instance(instance.id)->profile.trustedHostKey, secondKey);
    EXPECT_EQ(world.model().errorMessage(), std::nullopt);
}

} // namespace
} // namespace quillmere
