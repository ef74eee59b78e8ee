#include "QuillmereCore/Clock.h"
#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Shell/WindowManager.h"
#include "QuillmereUI/Transfers/AllTransfersWindow.h"
#include "QuillmereUI/Transfers/QueuePane.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferWindows.h"
#include "support/TemporaryDirectory.h"
#include "support/TestServers.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/RunTask.h"

#include <QDir>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::runToEnd;
using testing::TestServer;
using testing::waitUntil;

// Generous: the loopback server shares a loaded machine.
constexpr auto downloadLimit = 120s;

// The published jobs' states, for a failure message.
std::string states(const QuillmereModel& model) {
    std::string text;
    for (const TransferJob& job : model.transfers().jobs) {
        text += job.remotePath + ": " + std::string(TransferState::caseName(job.state.stateCase())) + " " +
                job.statusDetail.value_or("") + "\n";
    }
    return text + (model.errorMessage() ? *model.errorMessage() : std::string("no error shown"));
}

bool allCompleted(const TransferListModel& list, int rows) {
    if (list.rowCount() != rows) {
        return false;
    }
    for (int row = 0; row < rows; ++row) {
        if (!list.job(row).state.is(TransferState::Case::completed)) {
            return false;
        }
    }
    return true;
}

// A connection window's pane and the All Transfers window, as the application builds them over its model:
// two files downloaded from the loopback SFTP server complete in both, and Clear Finished in the connection's
// pane empties both lists and leaves the files.
TEST(TransfersEndToEnd, TwoDownloadsCompleteInBothPanesAndClearFinishedEmptiesThem) {
    const testing::TestServers& servers = testing::TestServers::get();
    testing::ModelTestServices fakes;
    // Real time: the refresh loop publishes and the engine retries as in the application.
    QuillmereModel::Services services = fakes.services();
    services.clock = SystemClock::shared();
    services.sleeper = Sleeper::system();
    QuillmereModel model(std::move(services));
    ConnectionProfile profile = ConnectionProfile::make(
        UUID::random(), "Loopback SFTP", servers.host(), servers.port(TestServer::sshd), servers.user(),
        ConnectionProtocol::sftp, AuthenticationMethod::password, UUID::random(),
        servers.remoteRoot(TestServer::sshd), 2);
    profile.trustedHostKey = servers.hostKey(testing::SSHHostKeyType::ed25519).line;
    // A saved connection, as a window connects one: its secret is not a leftover for the start to remove.
    model.connections()->save(profile);
    model.credentials()->save(ConnectionCredential::password(servers.password()), profile.credentialID);
    runToEnd(model.start());
    const UUID instance = UUID::random();
    runToEnd(model.createInstance(profile, instance));
    model.claimWindow(instance);

    WindowManager windows(ApplicationCommands{});
    registerTransferWindows(windows, model);
    std::unique_ptr<QWidget> connectionPane(queuePaneFactory(model, windows)(instance));
    connectionPane->resize(560, 420);
    connectionPane->show();
    windows.openAllTransfers();
    auto* allTransfers = qobject_cast<AllTransfersWindow*>(windows.allTransfersWindow());
    ASSERT_NE(allTransfers, nullptr);
    auto* pane = qobject_cast<QueuePane*>(connectionPane.get());
    ASSERT_NE(pane, nullptr);

    const testing::TemporaryDirectory downloads("quillmere-transfers-gui-");
    std::vector<RemoteEntry> entries;
    for (const char* name : {"f00.bin", "f01.bin"}) {
        RemoteEntry entry;
        entry.name = name;
        entry.path = servers.remotePath(TestServer::sshd, std::string("many/d00/e00/") + name);
        entry.kind = RemoteEntryKind::file;
        // No size, so no version: the served files' dates are not the test's to know.
        entries.push_back(entry);
    }
    runToEnd(model.enqueue(entries, instance, downloads.path(), std::nullopt));

    const TransferListModel* lists[] = {&pane->listModel(), &allTransfers->pane().listModel()};
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::all_of(std::begin(lists), std::end(lists),
                               [](const TransferListModel* list) { return allCompleted(*list, 2); });
        },
        downloadLimit))
        << states(model);
    testing::runPosted();
    connectionPane->grab().save(QDir::current().filePath("transfers-gui-connection-pane.png"));
    allTransfers->grab().save(QDir::current().filePath("transfers-gui-all-transfers.png"));

    auto* clear = pane->findChild<QPushButton*>(QStringLiteral("transfers-clear-finished"));
    ASSERT_NE(clear, nullptr);
    ASSERT_TRUE(clear->isEnabled());
    QTest::mouseClick(clear, Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::all_of(std::begin(lists), std::end(lists),
                               [](const TransferListModel* list) { return list->rowCount() == 0; });
        },
        downloadLimit));
    allTransfers->grab().save(QDir::current().filePath("transfers-gui-cleared.png"));
    for (const char* name : {"f00.bin", "f01.bin"}) {
        EXPECT_EQ(std::filesystem::file_size(downloads / name), 4096u) << name;
    }

    allTransfers->close();
    runToEnd(model.shutdown());
}

} // namespace
} // namespace quillmere
