/*
 * Drives a real remote files pane against loopback SFTP and FTPS servers and checks what it shows.
 * The fixture saves the password and builds the pane; a test then calls show() or load() on the
 * shared BrowserModel, waits for loading to end, and reads the outcome from the browser and from
 * the pane's table, state and status label. Pane, browser and connector share one model, so
 * teardown goes in order: the pane, the session, the thread pool, then posted work.
 */
#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/RemoteFilesPane.h"
#include "QuillmereUI/ConnectionWindow/RemoteTable.h"
#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Toolkit/ContentUnavailableView.h"
#include "support/TestServers.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/RunTask.h"

#include <QHeaderView>
#include <QLabel>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::TestServers;
using testing::waitUntil;

// The pane over the loopback sshd through the application's own connector.
class RemoteFilesServer : public ::testing::Test {
protected:
    // Members initialize in this order: instance calls sftpProfile(), which reads servers, so
    // servers has to come first, just as fakes has to come before model and browser.
    const TestServers& servers = TestServers::get();
    testing::ModelTestServices fakes;
    QuillmereModel model{fakes.services()};
    BrowserModel browser{fakes.log->logger("browser")};
    ConnectionInstance instance{UUID::random(), sftpProfile()};
    std::unique_ptr<RemoteFilesPane> pane;

    // The password is stored under the profile's random credential ID before any test connects,
    // because the profile itself carries only that ID.
    RemoteFilesServer() {
        model.credentials()->save(ConnectionCredential::password(servers.password()),
                                  instance.profile.credentialID);
        pane = std::make_unique<RemoteFilesPane>(model, browser, instance, RemoteSort());
        pane->resize(900, 560);
        pane->show();
    }

    ~RemoteFilesServer() override {
        // The pane holds references to model and browser, so it goes before the session it
        // displays is closed.
        pane.reset();
        browser.task().cancel();
        browser.closeSession();
        // The session closes on the pool; the process must not end while it still talks to the server.
        applicationThreadPool().waitForDone();
        // Callbacks that the pool left for this thread run now, while browser and model still
        // exist.
        testing::runPosted();
    }

    ConnectionProfile sftpProfile() const {
        ConnectionProfile profile = ConnectionProfile::make(
            UUID::random(), "Loopback", servers.host(), servers.port(TestServer::sshd), servers.user(),
            ConnectionProtocol::sftp, AuthenticationMethod::password, UUID::random(),
            servers.remotePath(TestServer::sshd, "tree"), 2);
        // The server's key is trusted in advance, so connecting does not depend on anyone
        // answering a host key question.
        profile.trustedHostKey = servers.hostKey(testing::SSHHostKeyType::ed25519).line;
        return profile;
    }

    // Returns false after 60 seconds. True only means that loading has ended, and a failed load
    // ends too, so callers check the error or the pane's state next.
    bool waitForLoad() {
        return waitUntil([&] { return !browser.isLoading(); }, 60s);
    }

    // Names come in row order, so comparing the result also checks the sort.
    std::vector<std::string> shownNames() const {
        std::vector<std::string> names;
        const RemoteTableModel& rows = pane->table().rows();
        for (int row = 0; row < rows.rowCount(); ++row) {
            names.push_back(rows.entry(row).name);
        }
        return names;
    }
};

TEST_F(RemoteFilesServer, ListsSortsAndOpensTheServersFolders) {
    browser.show(instance.profile, model.connector());
    ASSERT_TRUE(waitForLoad());
    ASSERT_EQ(browser.error(), std::nullopt);
    EXPECT_EQ(pane->state(), RemotePaneState::content);
    EXPECT_EQ(browser.path(), servers.remotePath(TestServer::sshd, "tree"));

    // A copy taken before the header click below, so it keeps the order by name.
    const auto names = shownNames();
    const auto at = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name);
    };
    for (const char* name : {"hello.txt", "nested", "unicode", "wildcards", "with space"}) {
        ASSERT_NE(at(name), names.end()) << name;
    }
    // Compares positions, not neighbours, so other items may stand in between. The loop above has
    // ruled out end() for each name. "wildcards" precedes "with space" because 'l' sorts before
    // 't' at the third letter.
    EXPECT_TRUE(at("hello.txt") < at("nested") && at("nested") < at("unicode") &&
                at("unicode") < at("wildcards") && at("wildcards") < at("with space"))
        << "by name, ascending";

    // A click on the Size header sorts by size; the empty files come first.
    QTest::mouseClick(pane->table().horizontalHeader()->viewport(), Qt::LeftButton, {},
                      QPoint(pane->table().horizontalHeader()->sectionViewportPosition(1) + 10, 5));
    // The click landed 10 pixels inside section 1, the Size column; true stands for ascending.
    EXPECT_EQ(pane->sort(), RemoteSort(RemoteSort::Key::size, true));
    // A first row without a byte count passes as well, since value_or turns it into 0.
    EXPECT_EQ(pane->table().rows().entry(0).byteCount.value_or(0), 0u);

    // Opening a folder lists it.
    const RemoteTableModel& rows = pane->table().rows();
    // The sort has moved the rows, so the folder is looked up afresh; -1 means not found.
    int nestedRow = -1;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (rows.entry(row).name == "nested") {
            nestedRow = row;
        }
    }
    ASSERT_GE(nestedRow, 0);
    // visualRect answers in viewport coordinates, which is why the clicks go to the viewport and
    // not to the table.
    const QRect cell = pane->table().visualRect(rows.index(nestedRow, 0));
    // As a person double-clicks: QTest::mouseDClick alone sends no press, and a view opens only the row
    // that the double click's own press landed on.
    QWidget* viewport = pane->table().viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, cell.center());
    ASSERT_TRUE(waitForLoad());
    EXPECT_EQ(browser.path(), servers.remotePath(TestServer::sshd, "tree/nested"));
    EXPECT_EQ(shownNames(), std::vector<std::string>{"level1"});
}

TEST_F(RemoteFilesServer, AnUnreadableFolderCannotBeOpened) {
    testing::ServedScratchFolder scratch("unreadable");
    scratch.writeFile("locked/secret.txt", "secret");
    // With no permission bits left, the server's user cannot list the folder, unless that user is
    // root.
    std::filesystem::permissions(scratch / "locked", std::filesystem::perms::none);

    browser.load(scratch.remotePath(TestServer::sshd, "locked"), instance.profile, model.connector());
    ASSERT_TRUE(waitForLoad());
    // Access comes back before the assertions that can leave the test early, so the scratch folder
    // can still be removed.
    std::filesystem::permissions(scratch / "locked", std::filesystem::perms::owner_all);

    ASSERT_EQ(pane->state(), RemotePaneState::failed);
    auto* failure = pane->findChild<ContentUnavailableView*>("remote-failure");
    ASSERT_NE(failure, nullptr);
    // isVisible() also needs visible parents, which the fixture's pane->show() provides.
    EXPECT_TRUE(failure->isVisible());
    EXPECT_EQ(failure->title(), "Could Not Open Folder");
    EXPECT_FALSE(failure->description().isEmpty());
    EXPECT_NE(browser.session(), nullptr) << "a refused folder leaves the session usable";
}

// A name that an FTPS listing cannot carry costs that item alone: vsftpd's listing of a folder that holds a
// byte FF, a Latin-1 name, a line feed and a carriage return beside ordinary items shows the ordinary ones,
// and the status says that the others could not be shown.
TEST_F(RemoteFilesServer, AnFTPSFolderShowsWhatItsListingCarriesAndSaysWhatItLeftOut) {
    testing::ServedScratchFolder scratch("odd-names");
    scratch.writeNamesBesideOddOnes();
    const TestServer server = TestServer::ftpsExplicit;
    ConnectionProfile profile = ConnectionProfile::make(
        UUID::random(), "Loopback FTPS", servers.host(), servers.port(server), servers.user(),
        ConnectionProtocol::ftpsExplicit, AuthenticationMethod::password, UUID::random(),
        scratch.remotePath(server), 2);
    // Approving the certificate beforehand plays the part that the trusted host key plays for
    // SFTP.
    profile.approveCertificate(servers.certificateDER(server));
    // This profile has its own random credential ID, so the password the fixture saved under the
    // other one would not be found.
    model.credentials()->save(ConnectionCredential::password(servers.password()), profile.credentialID);
    // The new pane is built before the assignment destroys the fixture's old one, so for a moment
    // both are attached to the same browser.
    pane = std::make_unique<RemoteFilesPane>(model, browser, ConnectionInstance{UUID::random(), profile},
                                             RemoteSort());
    pane->resize(900, 560);
    pane->show();

    browser.show(profile, model.connector());
    ASSERT_TRUE(waitForLoad());
    ASSERT_EQ(browser.error(), std::nullopt);
    EXPECT_EQ(pane->state(), RemotePaneState::content);
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"docs", "plain.txt"}));
    const auto* status = pane->findChild<QLabel*>("remote-status");
    ASSERT_NE(status, nullptr);
    // The first number counts only the rows shown; the four odd names are reported apart from it.
    EXPECT_EQ(status->text(), "2 items, 4 could not be shown");
    browser.setSelected({scratch.remotePath(server, "plain.txt")});
    // The total stays at the 2 shown rows. The label is read without a wait, so it has to follow
    // the selection at once.
    EXPECT_EQ(status->text(), "1 of 2 selected, 4 could not be shown");
    // Pending layout work runs first, so the width measured below belongs to the new text.
    testing::runPosted();
    EXPECT_GE(status->width(), status->sizeHint().width()) << "the whole text shows";
    // A picture is saved only when the variable names a folder; the result of the save does not
    // affect the test.
    if (const QString folder = qEnvironmentVariable("QUILLMERE_SCREENSHOTS"); !folder.isEmpty()) {
        pane->grab().save(folder + "/remote-files-ftps-unreadable-names.png");
    }

    // A folder whose every item reads says nothing more.
    browser.load(scratch.remotePath(server, "docs"), profile, model.connector());
    ASSERT_TRUE(waitForLoad());
    // The whole text is compared, so a selection or a left-out count carried over from the parent
    // folder would fail here.
    EXPECT_EQ(status->text(), "1 items");
}

} // namespace
} // namespace quillmere
