/*
 * Runs connection windows over the model against loopback test servers, from saving a profile to a
 * listed folder. Each test saves a profile, opens a window, clicks its Connect button and then
 * answers the sheet that asks about the server's key or certificate. The work goes on in the event
 * loop, so the tests wait for a visible result, such as a sheet or a file name in the listing,
 * before they act on it. Each one shuts the model down first and closes the window after that,
 * while the model still exists.
 */
#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/ConnectionWindow.h"
#include "QuillmereUI/ConnectionWindow/ConnectionsPage.h"
#include "QuillmereUI/ConnectionWindow/DeleteConnection.h"
#include "QuillmereUI/ConnectionWindow/HostApprovalDialog.h"
#include "QuillmereUI/Shell/WindowOpener.h"
#include "QuillmereUI/Toolkit/ContentUnavailableView.h"
#include "QuillmereUI/Trust/WrappingTextView.h"
#include "support/TestServers.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/RunTask.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using testing::runToEnd;
using testing::TestServer;
using testing::TestServers;
using testing::waitUntil;

// The shell's side of the windows: restoration's requests, kept to check them.
class RecordingOpener final : public WindowOpener {
public:
    void openConnectionWindow(const UUID& id) override { opened.push_back(id); }
    void openAllTransfers() override {}
    void rekeyConnectionWindow(QWidget*, const UUID&) override {}

    // Empty after a restore means that no window was asked for beyond the one already open.
    std::vector<UUID> opened;
};

// What a person sees, into the build folder; under xvfb-run with QT_QPA_PLATFORM=xcb as on a desktop.
void screenshot(QWidget& widget, const char* name) {
    // Lets the event loop run for a moment, so pending layout and painting are done before the
    // widget is grabbed.
    QTest::qWait(50);
#ifdef QUILLMERE_SCREENSHOT_DIR
    const QDir folder(QStringLiteral(QUILLMERE_SCREENSHOT_DIR));
#else
    const QDir folder = QDir::current();
#endif
    // The name "welcome" gives connection-window-welcome.png. A name used twice overwrites the
    // earlier picture.
    const QString file = folder.filePath(QStringLiteral("connection-window-%1.png").arg(QLatin1String(name)));
    EXPECT_TRUE(widget.grab().save(file)) << file.toStdString();
}

// The real model over a temporary data folder and an in-memory keyring, with a password profile for the
// loopback sshd, and connection windows as the application makes them.
class ConnectionWindowEndToEnd : public ::testing::Test {
protected:
    // The servers are shared through get(), while the services below are new for each test.
    const TestServers& servers = TestServers::get();
    // Outlives the models built from it. That lets a second model in the same test find what the
    // first one saved.
    testing::ModelTestServices fakes;
    RecordingOpener opener;

    // Both ids are new on each call, so two profiles from here are distinct even with equal names.
    // Tests change single fields afterwards, such as the port or the trusted key.
    ConnectionProfile loopbackProfile(std::string name) const {
        return ConnectionProfile::make(UUID::random(), std::move(name), servers.host(),
                                       servers.port(TestServer::sshd), servers.user(),
                                       ConnectionProtocol::sftp, AuthenticationMethod::password,
                                       UUID::random(), servers.remoteRoot(TestServer::sshd), 2);
    }

    std::unique_ptr<ConnectionWindow> openWindow(QuillmereModel& model, const UUID& id) {
        auto window = std::make_unique<ConnectionWindow>(model, opener, id, ConnectionWindow::Parts{});
        window->resize(1120, 700);
        window->show();
        // EXPECT, because ASSERT cannot return from a function that has a result.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }

    // Takes the caller's pointer by reference and leaves it null. Work still queued after the
    // window is gone runs here, before the model leaves the caller's scope.
    static void closeWindow(std::unique_ptr<ConnectionWindow>& window) {
        window->close();
        window.reset();
        testing::runPosted();
    }

    // The Connect buttons share one object name, so the right one is told apart by its accessible
    // name, for example "Connect to Loopback FTPS". Without a visible match the test is marked as
    // failed but goes on.
    static void connect(ConnectionWindow& window, const ConnectionProfile& profile) {
        for (auto* button :
             window.connectionsPage()->findChildren<QPushButton*>(QStringLiteral("connection-connect"))) {
            if (button->accessibleName().toStdString() == "Connect to " + profile.name &&
                button->isVisible()) {
                QTest::mouseClick(button, Qt::LeftButton);
                return;
            }
        }
        ADD_FAILURE() << "no Connect button for " << profile.name;
    }

    // The page shown in place of the folder when it could not be listed; null while none is shown.
    static const ContentUnavailableView* failurePage(const ConnectionWindow& window) {
        const auto* page = window.findChild<ContentUnavailableView*>(QStringLiteral("remote-failure"));
        // A page that exists but is hidden counts as none, so a page left over from an earlier
        // failure is not taken for a new one.
        return page != nullptr && page->isVisible() ? page : nullptr;
    }

    // Looks only at the entries the browser holds now, so it stays false until the folder's
    // listing has arrived.
    static bool listed(const ConnectionWindow& window, const std::string& name) {
        const auto& entries = window.browser().entries();
        return std::any_of(entries.begin(), entries.end(),
                           [&](const RemoteEntry& entry) { return entry.name == name; });
    }
};

TEST_F(ConnectionWindowEndToEnd, ConnectTrustBrowseQuitAndComeBackInTheSameFolder) {
    const std::string subfolder = servers.remotePath(TestServer::sshd, "tree");
    ConnectionProfile profile = loopbackProfile("Loopback Server");
    // Carries the window's id out of the first block, which is all the second block knows of it
    // apart from the stored data.
    UUID instanceID;
    {
        // The block is one run of the application: its model and window are gone before the next
        // block builds new ones over the same services.
        QuillmereModel model(fakes.services());
        auto window = openWindow(model, UUID::random());
        screenshot(*window, "welcome");

        runToEnd(
            model.saveProfile(profile, ConnectionCredential::password(servers.password()), std::nullopt));
        ConnectionProfile other =
            loopbackProfile("Backup Server on a very long host name that needs shortening");
        // The long name and host are there for the pictures of the list. This profile is saved
        // without a password and no test step connects to it.
        other.host = "backup-storage-cluster-node-0042.eu-central.datacenter.internal.example.com";
        other.port = 2222;
        runToEnd(model.saveProfile(other, std::nullopt, std::nullopt));
        ASSERT_EQ(model.profiles().size(), 2u);
        screenshot(*window, "list");

        // Whichever profile the first button belongs to, the alert is rejected below, so both
        // remain and the connection can still be made.
        QTest::mouseClick(window->connectionsPage()
                              ->findChildren<QToolButton*>(QStringLiteral("connection-delete"))
                              .front(),
                          Qt::LeftButton);
        ASSERT_NE(window->deletionAlert(), nullptr);
        screenshot(*window, "delete-confirmation");
        screenshot(*window->deletionAlert(), "delete-alert");
        window->deletionAlert()->reject();

        // Connect: the server's key is new, so the sheet asks before anything is sent.
        connect(*window, profile);
        ASSERT_TRUE(waitUntil([&] { return window->hostApprovalSheet() != nullptr; }));
        HostApprovalDialog& sheet = *window->hostApprovalSheet();
        const auto& asked = sheet.challenge();
        EXPECT_FALSE(asked.changed);
        // The server presents one of its three keys, and which one depends on what the two sides
        // agree on. The test finds it by the fingerprint in the question.
        const std::vector<testing::SSHHostKey> keys{servers.hostKey(testing::SSHHostKeyType::ed25519),
                                                    servers.hostKey(testing::SSHHostKeyType::ecdsa),
                                                    servers.hostKey(testing::SSHHostKeyType::rsa)};
        const auto presented = std::find_if(keys.begin(), keys.end(), [&](const testing::SSHHostKey& key) {
            return key.fingerprint == asked.fingerprint;
        });
        // Stops here if no key matched, since the lines below read through the iterator.
        ASSERT_NE(presented, keys.end()) << asked.fingerprint;
        EXPECT_EQ(asked.key, presented->line);
        EXPECT_EQ(sheet.findChild<WrappingTextView*>(QStringLiteral("host-approval-fingerprint"))
                      ->toPlainText()
                      .toStdString(),
                  presented->fingerprint);
        EXPECT_EQ(sheet.findChild<QLabel*>(QStringLiteral("host-approval-title"))->text(),
                  QStringLiteral("Trust This Server?"));
        screenshot(sheet, "host-key-new");
        screenshot(*window, "host-key-new-on-window");

        // From this click on the sheet may go away, so its reference is not used again.
        QTest::mouseClick(sheet.findChild<QPushButton*>(QStringLiteral("host-approval-trust")),
                          Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return listed(*window, "tree"); }));
        EXPECT_EQ(window->hostApprovalSheet(), nullptr);
        EXPECT_EQ(model.errorMessage(), std::nullopt);
        // Read after connecting, because this is the id the next run's window has to take over.
        instanceID = window->windowID();
        ASSERT_TRUE(window->instance());
        // The accepted key is stored in full in the window's profile. The load below passes that
        // profile on, so the server is already known there.
        EXPECT_EQ(window->instance()->profile.trustedHostKey, presented->line);

        window->browser().load(subfolder, window->instance()->profile, model.connector());
        // Both conditions are needed: the path names the folder, and hello.txt shows that its
        // entries have arrived.
        ASSERT_TRUE(
            waitUntil([&] { return window->browser().path() == subfolder && listed(*window, "hello.txt"); }));
        screenshot(*window, "connected");

        // The window is still open while the model shuts down, as when the application quits, so
        // it remains one to be restored.
        runToEnd(model.shutdown());
        closeWindow(window);
    }
    {
        // The next launch: the first window takes over the saved one, in the folder it showed.
        QuillmereModel model(fakes.services());
        auto window = openWindow(model, UUID::random());
        // The window was made with a random id, so an equal id means it has taken over the saved
        // window.
        ASSERT_TRUE(waitUntil([&] { return window->windowID() == instanceID; }));
        ASSERT_TRUE(
            waitUntil([&] { return window->browser().path() == subfolder && listed(*window, "hello.txt"); }));
        EXPECT_EQ(window->layout(), ConnectionWindow::Layout::connected);
        // The key accepted in the first run was saved, so the second connection has nothing to
        // ask.
        EXPECT_EQ(window->hostApprovalSheet(), nullptr);
        EXPECT_TRUE(opener.opened.empty());
        screenshot(*window, "restored");
        runToEnd(model.shutdown());
        closeWindow(window);
    }
}

TEST_F(ConnectionWindowEndToEnd, AProfileThatTrustsAnotherKeySaysTheServerIdentityChanged) {
    QuillmereModel model(fakes.services());
    ConnectionProfile profile = loopbackProfile("Loopback Server");
    // The server's own Ed25519 key with one byte of the key changed: well-formed, and not the server's.
    std::string otherKey = servers.hostKey(testing::SSHHostKeyType::ed25519).line;
    // Changes the third character from the end: an A becomes B and anything else becomes A. The
    // result differs from the server's key whatever that character is.
    char& changed = otherKey[otherKey.size() - 3];
    changed = changed == 'A' ? 'B' : 'A';
    profile.trustedHostKey = otherKey;
    runToEnd(model.saveProfile(profile, ConnectionCredential::password(servers.password()), std::nullopt));
    auto window = openWindow(model, UUID::random());
    connect(*window, profile);
    ASSERT_TRUE(waitUntil([&] { return window->hostApprovalSheet() != nullptr; }));
    HostApprovalDialog& sheet = *window->hostApprovalSheet();
    // A profile that already trusts some key makes this a change. In the first test no key was
    // stored and the same flag was false.
    EXPECT_TRUE(sheet.challenge().changed);
    EXPECT_EQ(sheet.findChild<QLabel*>(QStringLiteral("host-approval-title"))->text(),
              QStringLiteral("Server Identity Changed"));
    screenshot(sheet, "host-key-changed");

    // Cancel keeps the old key, and the window says why nothing is listed.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(window->hostApprovalSheet(), nullptr);
    // Reloads the profiles, so the next check compares the stored key and not a copy from before
    // the question.
    runToEnd(model.refresh());
    EXPECT_EQ(model.profiles().front().trustedHostKey, profile.trustedHostKey);
    const auto* page = failurePage(*window);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->description(), QString::fromUtf8(BrowserModel::hostKeyDeclinedMessage.data()));
    screenshot(*window, "host-key-declined");
    runToEnd(model.shutdown());
    closeWindow(window);
}

// Refusing the server's certificate, with Cancel and then with Escape: each time the window says why nothing
// is listed, and Reconnect asks about the certificate again.
TEST_F(ConnectionWindowEndToEnd, ARefusedCertificateLeavesAPageThatSaysWhyAndReconnectAsksAgain) {
    QuillmereModel model(fakes.services());
    ConnectionProfile profile = loopbackProfile("Loopback FTPS");
    // Protocol, port and folder change together, since each server has its own port and root.
    // Host, user and password stay as they were.
    profile.connectionProtocol = ConnectionProtocol::ftpsExplicit;
    profile.port = servers.port(TestServer::ftpsExplicit);
    profile.defaultRemoteDirectory = servers.remoteRoot(TestServer::ftpsExplicit);
    runToEnd(model.saveProfile(profile, ConnectionCredential::password(servers.password()), std::nullopt));
    auto window = openWindow(model, UUID::random());
    connect(*window, profile);
    // Looks the sheet up on each call and treats a hidden one as none, because each new question
    // may bring a new sheet.
    const auto sheet = [&]() -> QWidget* {
        auto* shown = window->findChild<QWidget*>(QStringLiteral("tls-certificate-sheet"));
        return shown != nullptr && shown->isVisible() ? shown : nullptr;
    };
    // The first pass answers the sheet from Connect and the second the one from the Reconnect at
    // the end of the first. The last Reconnect is checked after the loop.
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "Cancel");
        ASSERT_TRUE(waitUntil([&] { return sheet() != nullptr; }, std::chrono::seconds(60)));
        if (escape) {
            QTest::keyClick(sheet(), Qt::Key_Escape);
        } else {
            QTest::mouseClick(sheet()->findChild<QPushButton*>(QStringLiteral("tls-certificate-cancel")),
                              Qt::LeftButton);
        }
        const ContentUnavailableView* page = nullptr;
        // The condition also stores the page it found, so the checks below look at the page that
        // ended the wait.
        ASSERT_TRUE(
            waitUntil([&] { return (page = failurePage(*window)) != nullptr; }, std::chrono::seconds(60)));
        EXPECT_EQ(page->title(), QStringLiteral("Could Not Open Folder"));
        EXPECT_EQ(page->description().toStdString(), RemoteError::tlsCertificateInvalid().what());
        // A refused certificate must not leave entries of any listing behind the page.
        EXPECT_TRUE(window->browser().entries().empty());
        screenshot(*window, escape ? "certificate-refused-escape" : "certificate-refused");
        auto* reconnect = window->findChild<QPushButton*>(QStringLiteral("remote-reconnect"));
        ASSERT_TRUE(reconnect != nullptr && reconnect->isVisible());
        QTest::mouseClick(reconnect, Qt::LeftButton);
    }
    ASSERT_TRUE(waitUntil([&] { return sheet() != nullptr; }, std::chrono::seconds(60)));
    // Two refusals and an open question have left no approval in the profile, which is why the
    // sheet came back each time.
    EXPECT_TRUE(model.profiles().front().tlsCertificateApprovals.empty());
    // The third sheet is still unanswered here, so the shutdown has to finish with a question
    // open.
    runToEnd(model.shutdown());
    closeWindow(window);
}

} // namespace
} // namespace quillmere
