/*
 * Drags rows out of a remote files pane into a separate drop target program and checks both ends
 * of the direct save. SetUp builds the model, browser, window and pane over an in-memory server;
 * drag() selects rows, runs the target and parses the JSON it prints into a Drop. The reply can
 * come before the download has finished, so tests then poll the model with refreshUntil() or
 * allCompleted() before they read the drop folder. It needs X11, and the tests save screenshots
 * along the way.
 */
#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/BrowserModel.h"
#include "QuillmereUI/ConnectionWindow/DirectSaveDrag.h"
#include "QuillmereUI/ConnectionWindow/RemoteFilesPane.h"
#include "QuillmereUI/ConnectionWindow/RemoteTable.h"
#include "QuillmereUI/Trust/SharedErrorAlert.h"
#include "support/FakeRemoteSession.h"
#include "support/InMemoryTransferQueueStore.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/FakeServerProfile.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/RunTask.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>

namespace quillmere {
namespace {

using testing::runToEnd;
using testing::waitUntil;

// What the drop target printed.
struct Drop {
    bool accepted = false;
    bool offered = false;
    bool dropped = false;
    std::string proposed;
    std::string uri;
    // The XDS answer, "S" for success or "E" for error; empty when the target printed none.
    std::string reply;
    // The -1 lasts only until drag() fills the struct; a value missing from the target's output
    // reads as 0.
    double replyMs = -1;
};

// An empty name or host leaves its option off the target's command line, while the folder is
// passed in both modes.
struct TargetOptions {
    bool xds = true;
    std::filesystem::path folder;
    std::string name;
    std::string host;
};

// A direct-save target that drops into `folder`, under `name` when given, naming `host` in its URI.
TargetOptions directSave(std::filesystem::path folder, std::string name = {}, std::string host = {}) {
    return TargetOptions{true, std::move(folder), std::move(name), std::move(host)};
}

// A connection window's remote files pane over an in-memory server, with the model's real queue and
// download engine, dragging out to the drop target program.
class DirectSaveGui : public ::testing::Test {
protected:
    testing::ModelTestServices fakes;
    std::shared_ptr<testing::FakeRemoteServer> server = std::make_shared<testing::FakeRemoteServer>();
    testing::TemporaryDirectory dropFolder{"quillmere-drop-"};
    ConnectionInstance instance{UUID::random(), testing::fakeServerProfile()};
    std::unique_ptr<QuillmereModel> model;
    std::unique_ptr<BrowserModel> browser;
    std::unique_ptr<QWidget> window;
    // Owned by window as its child, so it dangles once TearDown has reset the window.
    RemoteFilesPane* pane = nullptr;

    // The skip returns before model is set, which is how TearDown knows that there is nothing to
    // take down.
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            GTEST_SKIP() << "needs X11: run under xvfb-run";
        }
        server->addFile("/home/me/a.txt", bytesOf("alpha, byte for byte\n"));
        server->addFile("/home/me/b.txt", bytesOf("bravo\n"));
        server->addFile("/home/me/tree/inner.txt", bytesOf("inside the folder\n"));
        QuillmereModel::Services services = fakes.services();
        services.connector = server->connector();
        // The stored queue holds this instance and no jobs, so the job counts in the tests start
        // from 0.
        TransferQueueSnapshot queue = TransferQueueSnapshot::empty();
        queue.instances.push_back(instance);
        services.queueStore = std::make_shared<testing::InMemoryTransferQueueStore>(queue);
        model = std::make_unique<QuillmereModel>(services);
        model->claimWindow(instance.id);
        runToEnd(model->start());

        browser = std::make_unique<BrowserModel>(fakes.log->logger("browser"));
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("Fake"));
        pane = new RemoteFilesPane(*model, *browser, instance, RemoteSort(), window.get());
        // The hook is what turns a drag from this pane into a direct save. It gets a bare model
        // pointer, so the model has to outlive the pane.
        pane->setDragHook(DirectSaveDrag::hook(model.get(), instance.id));
        // The window owns the alert and deletes it. The callback for certificate approval supplies
        // no dialog.
        new SharedErrorAlert(window.get(), *model, [](const CertificateApprovalRequest&, QWidget*) {
            return static_cast<QDialog*>(nullptr);
        });
        // The window covers x from 0 to 640 and the drop target is placed at x = 760, which leaves
        // 120 pixels between them, so neither hides the other.
        window->setGeometry(0, 0, 640, 420);
        pane->setGeometry(0, 0, 640, 420);
        window->show();
        // The target starts the drag at a screen position, so the window has to be on screen
        // first.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        browser->load("/home/me", instance.profile, server->connector());
        ASSERT_TRUE(waitUntil([&] { return !browser->isLoading(); }));
    }

    void TearDown() override {
        if (!model) {
            return;
        }
        // The pane and the alert refer to the browser and the model, so the window goes first. The
        // session closes before the model shuts down, and posted callbacks run while both objects
        // still exist.
        window.reset();
        browser->task().cancel();
        browser->closeSession();
        runToEnd(model->shutdown());
        testing::runPosted();
    }

    RemoteTable& table() const { return pane->table(); }

    // Returns the first match. A missing name fails the test but gives row 0, so the caller
    // carries on with that row.
    int rowOf(const std::string& name) const {
        for (int row = 0; row < table().rows().rowCount(); ++row) {
            if (table().rows().entry(row).name == name) {
                return row;
            }
        }
        ADD_FAILURE() << "no row " << name;
        return 0;
    }

    // Selects `names` and lets the drop target drag the first of them onto itself.
    Drop drag(const std::vector<std::string>& names, const TargetOptions& options) {
        // A test may drag more than once, and select() below only adds rows, so the earlier
        // selection has to go first.
        table().clearSelection();
        for (const std::string& name : names) {
            table().selectionModel()->select(table().rows().index(rowOf(name), 0),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        // The drag starts on the first name's row, so names must not be empty. Screen coordinates
        // are needed because the target is another process.
        const QRect cell = table().visualRect(table().rows().index(rowOf(names.front()), 0));
        const QPoint from = table().viewport()->mapToGlobal(cell.center());
        QStringList arguments{options.xds ? QStringLiteral("--xds") : QStringLiteral("--uri-only"),
                              QStringLiteral("--window"),
                              QStringLiteral("760,80,300,300"),
                              QStringLiteral("--from"),
                              QStringLiteral("%1,%2").arg(from.x()).arg(from.y()),
                              QStringLiteral("--folder"),
                              QString::fromStdString(options.folder.string())};
        if (!options.name.empty()) {
            arguments << QStringLiteral("--name") << QString::fromStdString(options.name);
        }
        if (!options.host.empty()) {
            arguments << QStringLiteral("--host") << QString::fromStdString(options.host);
        }
        // If the wait below runs out, the destructor kills the target, so it cannot disturb the
        // next test.
        QProcess target;
        target.start(QStringLiteral(XDS_DROP_TARGET), arguments);
        std::string output;
        // The drag source lives in this process, so the wait has to keep handling events; a
        // blocking wait for the target would leave the drag without its other half.
        const bool ended = waitUntil(
            [&] {
                output += target.readAllStandardOutput().toStdString();
                return target.state() == QProcess::NotRunning;
            },
            std::chrono::seconds(40));
        // Picks up what the target wrote between the last read in the loop and its exit.
        output += target.readAllStandardOutput().toStdString();
        EXPECT_TRUE(ended) << output;
        EXPECT_EQ(target.exitCode(), 0) << output << target.readAllStandardError().toStdString();
        // The result starts at the last brace, so log text before it does no harm, but the object
        // has to stay flat: a nested one would move the start inside it. Without a brace the
        // values fall back to false, empty text and 0.
        const std::size_t line = output.rfind('{');
        const QJsonObject printed =
            QJsonDocument::fromJson(
                QByteArray::fromStdString(line == std::string::npos ? "" : output.substr(line)))
                .object();
        Drop drop;
        drop.accepted = printed.value("accepted").toBool();
        drop.offered = printed.value("offered").toBool();
        drop.dropped = printed.value("dropped").toBool();
        drop.proposed = printed.value("proposed").toString().toStdString();
        drop.uri = printed.value("uri").toString().toStdString();
        drop.reply = printed.value("reply").toString().toStdString();
        drop.replyMs = printed.value("replyMs").toDouble();
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::cout << "direct-save " << test << " reply=" << (drop.reply.empty() ? "-" : drop.reply)
                  << " replyMs=" << drop.replyMs << std::endl;
        return drop;
    }

    // Runs the refresh until `done` holds, as the refresh loop would.
    bool refreshUntil(const std::function<bool()>& done) {
        // Each round refreshes before it asks, so done() sees the model's current state and not
        // the one from the previous round.
        return waitUntil([&] {
            runToEnd(model->refresh());
            return done();
        });
    }
    // The number covers the whole test, not the last drag. The size check also keeps an empty list
    // from passing, since all_of holds for no elements. A job that fails never satisfies this, so
    // the wait runs out and returns false.
    bool allCompleted(std::size_t jobs) {
        return refreshUntil([&] {
            const auto& queued = model->transfers().jobs;
            return queued.size() == jobs &&
                   std::all_of(queued.begin(), queued.end(), [](const TransferJob& job) {
                       return job.state.is(TransferState::Case::completed);
                   });
        });
    }
    // Reads the engine's own queue and not the model's copy, so no refresh is needed before
    // counting.
    std::size_t engineJobs() const { return model->coordinator()->queue().snapshot().jobs.size(); }

    // The window, and the alert when one shows, saved for a person to look at.
    void screenshot(const std::string& name) {
        // Pending updates run and the window gets 100 ms to paint before it is grabbed.
        testing::runPosted();
        QTest::qWait(100);
        const QString base = QStringLiteral(SCREENSHOT_FOLDER "/direct-save-") + QString::fromStdString(name);
        window->grab().save(base + QStringLiteral(".png"));
        // A message box is a window of its own, so grabbing the main window would miss it.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* alert = qobject_cast<QMessageBox*>(top); alert != nullptr && alert->isVisible()) {
                alert->grab().save(base + QStringLiteral("-alert.png"));
            }
        }
    }
    // Counts messages at info level since the fixture was made, as each test has its own log.
    std::size_t logged(std::string_view prefix) const {
        return fakes.log->messages(LogLevel::info, prefix).size();
    }
};

TEST_F(DirectSaveGui, OneFileArrivesByteForByteUnderTheProposedName) {
    const Drop drop = drag({"a.txt"}, directSave(dropFolder.path()));
    EXPECT_TRUE(drop.offered);
    EXPECT_EQ(drop.proposed, "a.txt");
    EXPECT_EQ(drop.reply, "S");
    // "S" says that the target's request was accepted; the bytes are there only once the job has
    // completed.
    ASSERT_TRUE(allCompleted(1));
    // The log line is awaited separately from the job's completion, and a second delivery would
    // break the count of 1.
    ASSERT_TRUE(waitUntil([&] { return logged("File promise delivered") == 1; }));
    EXPECT_EQ(readFile(dropFolder.path() / "a.txt"), "alpha, byte for byte\n");
    EXPECT_FALSE(model->errorMessage());
    screenshot("one-file");
}

TEST_F(DirectSaveGui, TheTargetsOwnNameIsTheNamePublished) {
    const Drop drop = drag({"a.txt"}, directSave(dropFolder.path(), "renamed by target.txt"));
    EXPECT_EQ(drop.reply, "S");
    ASSERT_TRUE(allCompleted(1));
    EXPECT_EQ(readFile(dropFolder.path() / "renamed by target.txt"), "alpha, byte for byte\n");
    // The proposed name must not be left behind as a second copy.
    EXPECT_FALSE(std::filesystem::exists(dropFolder.path() / "a.txt"));
    screenshot("own-name");
}

TEST_F(DirectSaveGui, ANameTakenWhenTheDownloadEndsIsKeptAndTheAlertSaysWhereItWent) {
    // The read is blocked before the drag starts, so the download cannot finish before the clash
    // is in place.
    const auto gate = server->blockRead("/home/me/a.txt");
    const Drop drop = drag({"a.txt"}, directSave(dropFolder.path()));
    EXPECT_EQ(drop.reply, "S");
    // Once the read has arrived at the gate the download is under way, so the file created next
    // takes the name while the transfer runs.
    ASSERT_TRUE(waitUntil([&] { return gate->arrivals() >= 1; }));
    // The stream is a temporary, so the user's text is on disk before the gate opens.
    std::ofstream(dropFolder.path() / "a.txt") << "the user's own file\n";
    gate->release();
    ASSERT_TRUE(allCompleted(1));
    ASSERT_TRUE(refreshUntil([&] { return model->errorMessage().has_value(); }));
    EXPECT_EQ(readFile(dropFolder.path() / "a.txt"), "the user's own file\n");
    // The number goes before the extension, and the user's file keeps both its name and its
    // content.
    EXPECT_EQ(readFile(dropFolder.path() / "a (2).txt"), "alpha, byte for byte\n");
    EXPECT_EQ(*model->errorMessage(), PromiseError::renamed("a (2).txt").what());
    screenshot("name-taken");
}

TEST_F(DirectSaveGui, AFolderThatIsNotThereOrAnotherHostGetsAnErrorAndNothingIsQueued) {
    struct Case {
        std::string name;
        TargetOptions options;
    };
    // "gone" is never created. The second case names a valid folder, so only the host in its URI
    // can cause the error.
    const std::vector<Case> cases = {
        {"missing-folder", directSave(dropFolder.path() / "gone")},
        {"another-host", directSave(dropFolder.path(), "", "elsewhere.example")},
    };
    for (const Case& c : cases) {
        // Clears the previous case's message; otherwise the wait below would end at once on the
        // old error.
        model->setErrorMessage(std::nullopt);
        const Drop drop = drag({"a.txt"}, c.options);
        EXPECT_EQ(drop.reply, "E") << c.name;
        ASSERT_TRUE(waitUntil([&] { return model->errorMessage().has_value(); })) << c.name;
        EXPECT_EQ(*model->errorMessage(), DownloadError::invalidDestination().what()) << c.name;
        // The refusal comes before anything reaches the engine, so there is no failed job to find
        // either.
        EXPECT_EQ(engineJobs(), 0u) << c.name;
        screenshot(c.name);
        // The alert is a child of the window. It is closed here so that it does not stand in the
        // way of the next case's drag.
        if (auto* alert = window->findChild<QMessageBox*>()) {
            alert->accept();
        }
    }
}

TEST_F(DirectSaveGui, AFolderAndTwoRowsAllArriveInTheDropFolder) {
    const Drop folder = drag({"tree"}, directSave(dropFolder.path()));
    EXPECT_EQ(folder.proposed, "tree");
    EXPECT_EQ(folder.reply, "S");
    // A dragged folder counts as one job, whatever it holds.
    ASSERT_TRUE(allCompleted(1));
    EXPECT_EQ(readFile(dropFolder.path() / "tree" / "inner.txt"), "inside the folder\n");
    screenshot("folder");

    const Drop rows = drag({"a.txt", "b.txt"}, directSave(dropFolder.path()));
    EXPECT_EQ(rows.reply, "S");
    // One job from the folder and one for each of the two rows: 1 + 2 = 3.
    ASSERT_TRUE(allCompleted(3));
    EXPECT_EQ(readFile(dropFolder.path() / "a.txt"), "alpha, byte for byte\n");
    EXPECT_EQ(readFile(dropFolder.path() / "b.txt"), "bravo\n");
    screenshot("two-rows");
}

TEST_F(DirectSaveGui, ATargetWithoutDirectSaveRefusesAndNothingIsQueued) {
    // The false selects --uri-only, so the target runs without offering direct save.
    const Drop drop = drag({"a.txt"}, TargetOptions{false, dropFolder.path(), {}, {}});
    EXPECT_FALSE(drop.offered);
    EXPECT_FALSE(drop.accepted);
    EXPECT_FALSE(drop.dropped);
    // Work that the refused drag may have posted runs first, so the zero below also covers a job
    // queued late.
    testing::runPosted();
    EXPECT_EQ(engineJobs(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dropFolder.path()));
    screenshot("uri-only");
}

} // namespace
} // namespace quillmere
