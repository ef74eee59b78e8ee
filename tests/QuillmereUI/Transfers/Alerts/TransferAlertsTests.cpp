/*
 * Runs the alerts against fake desktop services over a real message bus. A test posts a notice,
 * reads what the notification server recorded, and may send a click back as a signal; the alerts
 * then ask the file manager to show the files or raise the application. The file manager runs in
 * every test, while the notification server starts only when a test calls startServer(), so its
 * absence can be tested too. Effects of a signal arrive later, so tests wait for them before
 * checking.
 */
#include "FakeDesktopServices.h"
#include "QuillmereUI/Transfers/UserNotificationAlerts.h"
#include "support/LogRecorder.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/RunTask.h"

#include <QDBusConnection>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace quillmere {
namespace {

using testing::FakeFileManager;
using testing::FakeNotificationServer;
using testing::LogRecorder;
using testing::runToEnd;
using testing::TemporaryDirectory;
using testing::waitUntil;

// The alerts and the fake desktop services on two connections of the tests' own bus, as two processes would
// be.
class TransferAlerts : public ::testing::Test {
protected:
    void SetUp() override {
        const QString address = testing::privateBusAddress();
        // A failed assertion here ends SetUp() early. The test body is then skipped but TearDown()
        // still runs, so it has to cope with members that were never filled.
        ASSERT_FALSE(address.isEmpty()) << "the private_dbus fixture did not run";
        // Qt keeps connections by name and hands back the existing one when a name is reused. The
        // counter lasts for the whole process, so each test gets a new pair, such as "services-1"
        // and "alerts-1".
        static int connections = 0;
        const QString suffix = QString::number(++connections);
        servicesBus_ = QDBusConnection::connectToBus(address, QStringLiteral("services-") + suffix);
        alertsBus_ = QDBusConnection::connectToBus(address, QStringLiteral("alerts-") + suffix);
        ASSERT_TRUE(servicesBus_->isConnected() && alertsBus_->isConnected());
        fileManager = std::make_unique<FakeFileManager>(*servicesBus_);
        UserNotificationAlerts::Services services{*alertsBus_, nullptr, nullptr, {}};
        services.logger = log->logger("alerts");
        services.raiseApplication = [this] {
            ++raised;
        };
        alerts = std::make_unique<UserNotificationAlerts>(std::move(services));
    }

    void TearDown() override {
        // The alerts go first, while the services they talk to are still there. The fakes must go
        // before the connections are closed, because their destructors unregister through them.
        alerts.reset();
        server.reset();
        fileManager.reset();
        // The loop works on copies, which is enough because a connection is closed by its name. An
        // optional is empty when SetUp() stopped before connecting.
        for (auto& bus : {servicesBus_, alertsBus_}) {
            if (bus) {
                QDBusConnection::disconnectFromBus(bus->name());
            }
        }
    }

    // The new server is built before the old one is destroyed, and both would want the same name
    // and path. A test that starts a second server must reset the first beforehand, or
    // registration throws.
    void startServer(QStringList capabilities) {
        server = std::make_unique<FakeNotificationServer>(*servicesBus_, std::move(capabilities));
    }

    FinishedTransfersNotice notice(std::vector<URL> destinations = {}) const {
        return FinishedTransfersNotice{"Downloads Finished", "\u201Creport.pdf\u201D is in Downloads.",
                                       std::move(destinations)};
    }

    std::shared_ptr<LogRecorder> log = LogRecorder::make();
    std::unique_ptr<FakeNotificationServer> server;
    std::unique_ptr<FakeFileManager> fileManager;
    std::unique_ptr<UserNotificationAlerts> alerts;
    int raised = 0;

private:
    // Optional because a QDBusConnection cannot be made without a name, and the names are chosen
    // in SetUp().
    std::optional<QDBusConnection> servicesBus_;
    std::optional<QDBusConnection> alertsBus_;
};

TEST_F(TransferAlerts, PostsOneSilentNotificationWithTheBodyEscapedOnlyForMarkup) {
    struct Case {
        QStringList capabilities;
        QString body;
    };
    // The same text is posted in both cases. A server that announces "body-markup" would read <b>
    // as formatting, so it gets &lt;b&gt;; one that does not would show the entities literally, so
    // it gets the text as it is. The curly quotes stay unchanged either way.
    const Case cases[] = {
        {{"body", "body-markup", "actions"}, "&lt;b&gt;x&lt;/b&gt; &amp; \u201Cy\u201D"},
        {{"body", "actions"}, "<b>x</b> & \u201Cy\u201D"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.capabilities.join(',').toStdString());
        startServer(each.capabilities);
        FinishedTransfersNotice posted{"Download Finished", "<b>x</b> & \u201Cy\u201D", {}};
        runToEnd(alerts->post(std::move(posted)));
        ASSERT_EQ(server->notifications().size(), 1u);
        const auto& shown = server->notifications().front();
        EXPECT_EQ(shown.summary, "Download Finished");
        EXPECT_EQ(shown.body, each.body);
        EXPECT_EQ(shown.appName, "Quillmere");
        EXPECT_EQ(shown.appIcon, "quillmere");
        // The list holds pairs of key and label: "default" is what comes back in the signal,
        // "Show" is what the user sees.
        EXPECT_EQ(shown.actions, (QStringList{"default", "Show"}));
        EXPECT_EQ(shown.hints.value("desktop-entry").toString(), "quillmere");
        EXPECT_EQ(shown.hints.value("suppress-sound").toBool(), true);
        // Gives up the name and path before the next case registers them again.
        server.reset();
    }
    EXPECT_EQ(log->messages(LogLevel::info, "Notification delivered"),
              std::vector<std::string>(2, "Notification delivered title=Download Finished"));
}

TEST_F(TransferAlerts, ANotificationServerIsThePermission) {
    // No server has been started yet, so nothing on the bus owns the notification service.
    EXPECT_EQ(runToEnd(alerts->authorizationStatus()), NotificationAuthorization::denied);
    EXPECT_EQ(runToEnd(alerts->requestAuthorization()), NotificationAuthorization::denied);
    // Posting without a server still runs to its end and leaves only a notice in the log. Of the
    // two notices expected, one comes from the request and one from this post; asking for the
    // status logs none.
    runToEnd(alerts->post(notice()));
    EXPECT_EQ(log->messages(LogLevel::notice),
              (std::vector<std::string>{"Notification authorization requested granted=false",
                                        "Notification not delivered; authorization=1"}));

    // The same alerts object must notice a server that starts later, so an earlier denial may not
    // be remembered.
    startServer({"body"});
    EXPECT_EQ(runToEnd(alerts->authorizationStatus()), NotificationAuthorization::authorized);
    EXPECT_EQ(runToEnd(alerts->requestAuthorization()), NotificationAuthorization::authorized);
    EXPECT_TRUE(log->contains("Notification authorization requested granted=true"));
}

TEST_F(TransferAlerts, ARefusedNotificationIsLogged) {
    startServer({"body"});
    server->failNotify = true;
    // The refusal does not escape as an exception. The logged text joins the error name and
    // message that the fake server sends back.
    runToEnd(alerts->post(notice()));
    EXPECT_EQ(log->messages(LogLevel::error),
              std::vector<std::string>{
                  "Notification delivery failed; org.freedesktop.DBus.Error.Failed: too many notifications"});
}

TEST_F(TransferAlerts, OpeningShowsTheDownloadsThatStillExistInOneCall) {
    TemporaryDirectory folder("quillmere-alerts-");
    std::vector<URL> destinations;
    for (const char* name : {"a.zip", "gone.zip", "c folder"}) {
        const auto file = folder.path() / name;
        std::ofstream(file) << "x";
        destinations.push_back(URL::fileURL(file.string()));
    }
    // The notice still carries three addresses, but only the first and third files exist when it
    // is opened. Hence destinations=3 and present=2 in the log, and indexes 0 and 2 in the call.
    std::filesystem::remove(folder.path() / "gone.zip");
    startServer({"body", "actions"});
    runToEnd(alerts->post(notice(destinations)));
    const uint id = server->notifications().at(0).id;

    server->invokeAction(id, "default");
    // The click travels over the bus to the alerts, and their call travels back to the file
    // manager, so the result is not there at once.
    ASSERT_TRUE(waitUntil([&] { return !fileManager->shown().empty(); }));
    EXPECT_EQ(fileManager->shown().front(),
              (QStringList{QString::fromStdString(destinations[0].absoluteString()),
                           QString::fromStdString(destinations[2].absoluteString())}));
    EXPECT_EQ(log->messages(LogLevel::info, "Notification opened"),
              std::vector<std::string>{"Notification opened destinations=3 present=2"});
    // With files left to show, the file manager takes over and the application is not raised.
    EXPECT_EQ(raised, 0);
}

TEST_F(TransferAlerts, OpeningWithNothingLeftRaisesTheApplication) {
    startServer({"body", "actions"});
    runToEnd(alerts->post(notice()));
    // The notice had no destinations, so there is nothing to show and the click falls back to
    // raising the application.
    server->invokeAction(server->notifications().at(0).id, "default");
    ASSERT_TRUE(waitUntil([&] { return raised == 1; }));
    EXPECT_TRUE(fileManager->shown().empty());
    EXPECT_TRUE(log->contains("Notification opened destinations=0 present=0"));
}

// The server's signals reach every client on the bus: another program's notification, another action and
// a notification already closed are none of ours.
TEST_F(TransferAlerts, ActsOnlyOnItsOwnOpenNotifications) {
    TemporaryDirectory folder("quillmere-alerts-");
    std::vector<URL> files;
    for (const char* name : {"a.zip", "b.zip"}) {
        std::ofstream(folder.path() / name) << "x";
        files.push_back(URL::fileURL((folder.path() / name).string()));
    }
    startServer({"body", "actions"});
    runToEnd(alerts->post(notice({files[0]})));
    runToEnd(alerts->post(notice({files[1]})));
    const uint first = server->notifications().at(0).id;
    const uint second = server->notifications().at(1).id;

    // The server numbers the two notifications 41 and 42, so 142 is one it never handed out.
    server->invokeAction(second + 100, "default");
    server->invokeAction(first, "dismiss");
    // Closing makes the alerts forget the first notification, so the click that follows finds no
    // match although its key is right.
    server->close(first);
    server->invokeAction(first, "default");
    // Signals arrive in order, so the second's click comes after the four above were handled.
    server->invokeAction(second, "default");
    ASSERT_TRUE(waitUntil([&] { return !fileManager->shown().empty(); }));
    // Comparing the whole list, not just its first entry, shows that none of the earlier signals
    // led to a call.
    EXPECT_EQ(fileManager->shown(),
              std::vector<QStringList>{{QString::fromStdString(files[1].absoluteString())}});
    EXPECT_EQ(log->messages(LogLevel::info, "Notification opened").size(), 1u);
    EXPECT_EQ(raised, 0);
}

} // namespace
} // namespace quillmere
