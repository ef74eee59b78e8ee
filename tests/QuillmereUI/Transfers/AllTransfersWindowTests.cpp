/*
 * Checks the All Transfers window alone, with callbacks that count, and then as the window manager
 * opens it over the real model. The first tests follow its life: it claims the layout when opened,
 * reopens saved connection windows once, and releases its claim on closing. Later ones cover the
 * error alert, the footer's count and the menu commands. Windows delete themselves some time after
 * they are closed, so tests watch them through QPointer and wait for it to become null.
 */
#include "QuillmereUI/ConnectionWindow/ConnectionWindow.h"
#include "QuillmereUI/Shell/WindowManager.h"
#include "QuillmereUI/Transfers/AllTransfersWindow.h"
#include "QuillmereUI/Transfers/TransferCommands.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferWindows.h"
#include "QuillmereUI/Trust/SharedErrorAlert.h"
#include "TransferTestQueue.h"
#include "support/ui/RunTask.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::PublishedModel;
using testing::RecordingTransferActions;
using testing::TestQueue;
using testing::waitUntil;

// The model's side of the window, as the window calls it: claims, releases and one saved layout that only
// the first asker gets.
struct WindowFixture {
    PublishedModel published;
    TestQueue queue;
    // Built from queue, so it has to be declared after it.
    std::shared_ptr<RecordingTransferActions> actions = std::make_shared<RecordingTransferActions>(queue);
    int claims = 0;
    int releases = 0;
    std::optional<RestoredWindows> saved;
    std::vector<UUID> opened;

    // The caller gets a bare pointer: it either closes the window, which deletes it, or deletes it
    // itself. The callbacks capture this fixture, so the window must not outlive it.
    AllTransfersWindow* open() {
        published.publish(queue);
        AllTransfersWindow::Services services;
        services.pane.actions = actions;
        services.claim = [this] {
            ++claims;
        };
        services.release = [this] {
            ++releases;
        };
        services.takeWindowsToRestore = [this]() -> QCoro::Task<RestoredWindows> {
            // The exchange empties saved while reading it. The first caller gets the stored layout
            // and later ones get an empty RestoredWindows.
            co_return std::exchange(saved, std::nullopt).value_or(RestoredWindows{});
        };
        services.openConnectionWindow = [this](const UUID& id) {
            opened.push_back(id);
        };
        auto* window = new AllTransfersWindow(published.model, std::move(services));
        window->show();
        return window;
    }
};

TEST(AllTransfersWindow, FirstWindowShownReopensTheSavedConnectionWindowsInOrderOnce) {
    WindowFixture fixture;
    const UUID a = UUID::random();
    const UUID b = UUID::random();
    fixture.saved = RestoredWindows{{a, b}, true};

    QPointer<AllTransfersWindow> first = fixture.open();
    // The layout comes from a coroutine, so the windows may be opened only after open() has
    // returned.
    ASSERT_TRUE(waitUntil([&] { return fixture.opened.size() == 2; }));
    EXPECT_EQ(fixture.opened, (std::vector<UUID>{a, b}));

    // Shown again after a minimise, and a second window later: the layout was handed out already.
    first->showMinimized();
    first->showNormal();
    first->close();
    QPointer<AllTransfersWindow> second = fixture.open();
    // Lets any late reopening happen before the count is checked; otherwise the test could pass
    // too early.
    testing::runPosted();
    EXPECT_EQ(fixture.opened.size(), 2u);
    // This window is never closed, so it is deleted here, while the fixture its callbacks refer to
    // still exists.
    delete second.data();
}

TEST(AllTransfersWindow, ClaimsWhileOpenAcrossMinimisingAndReleasesOnClose) {
    WindowFixture fixture;
    QPointer<AllTransfersWindow> window = fixture.open();
    EXPECT_EQ(fixture.claims, 1);

    // These calls hide and show the window without closing it. A claim tied to visibility would be
    // released and taken again, and the counts below would change.
    window->showMinimized();
    window->hide();
    window->showNormal();
    window->show();
    EXPECT_EQ(fixture.claims, 1);
    EXPECT_EQ(fixture.releases, 0);

    window->close();
    // The release is expected as soon as close() returns, before the window object itself is
    // deleted.
    EXPECT_EQ(fixture.releases, 1);
    // Deleted on close: nothing is released twice.
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
    EXPECT_EQ(fixture.claims, 1);
    EXPECT_EQ(fixture.releases, 1);
}

TEST(AllTransfersWindow, ListsEveryConnectionAndCannotShrinkBelowItsMinimum) {
    WindowFixture fixture;
    const UUID a = fixture.queue.instance("A");
    const UUID b = fixture.queue.instance("B");
    fixture.queue.job("A1", a);
    fixture.queue.job("B1", b);
    // Owned here because the test never closes the window, so nothing else deletes it.
    std::unique_ptr<AllTransfersWindow> window(fixture.open());

    EXPECT_EQ(window->windowTitle(), "All Transfers");
    // One job in each of two connections gives two rows, so the list is not limited to a single
    // connection.
    EXPECT_EQ(window->pane().listModel().rowCount(), 2);
    EXPECT_EQ(window->findChild<QWidget*>(QStringLiteral("transfers-scope")), nullptr);
    // Asks for far less than the minimum, then lets pending events run, so the sizes read are the
    // ones the window settled on.
    window->resize(100, 100);
    QTest::qWait(0);
    EXPECT_GE(window->width(), AllTransfersWindow::minimumContentSize.width());
    EXPECT_GE(window->height(), AllTransfersWindow::minimumContentSize.height());
    window->resize(560, 650);
    testing::runPosted();
    // Leaves a picture in the working directory for a person to look at; the test does not check
    // whether saving worked.
    window->grab().save(QDir::current().filePath("all-transfers-window.png"));
}

// The shell's All Transfers window over the real model: the window counts in the model's layout while open
// (raising it again claims nothing more), carries the application's error alert, and every window's menus
// reach it.
TEST(TransferWindows, TheShellsAllTransfersWindowWorksThroughTheModel) {
    PublishedModel published;
    QuillmereModel& model = published.model;
    WindowManager windows(ApplicationCommands{});
    // Has to come before openAllTransfers(), since this is what connects the manager to the window
    // and the model.
    registerTransferWindows(windows, model);

    windows.openAllTransfers();
    QPointer<QMainWindow> window = windows.allTransfersWindow();
    ASSERT_TRUE(window);
    ASSERT_NE(qobject_cast<AllTransfersWindow*>(window.data()), nullptr);
    // Runs the events posted while opening, so the claim is counted once the window has settled.
    testing::runPosted();
    EXPECT_EQ(model.allTransfersClaims(), 1);
    windows.openAllTransfers();
    EXPECT_EQ(windows.allTransfersWindow(), window.data());
    EXPECT_EQ(model.allTransfersClaims(), 1);

    auto* alert = window->findChild<SharedErrorAlert*>();
    ASSERT_NE(alert, nullptr);
    // The window's alert is known to the model by its token, and that is why the message set below
    // appears on this window.
    EXPECT_TRUE(model.presentsErrors(alert->token()));
    // The tags are deliberate: as plain text they are shown as typed, while rich text would turn
    // the x bold.
    model.setErrorMessage("Could not pause <b>x</b>");
    ASSERT_TRUE(waitUntil([&] { return alert->alert() != nullptr && alert->alert()->isVisible(); }));
    EXPECT_EQ(alert->alert()->textFormat(), Qt::PlainText);
    alert->alert()->close();

    auto* command = window->menuBar()->findChild<QAction*>(QStringLiteral("command-all-transfers"));
    ASSERT_NE(command, nullptr);
    // The command in the window's own menu must find the window already open, so the count stays
    // at one.
    command->trigger();
    EXPECT_EQ(windows.windowCount(), 1u);

    window->close();
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
    // Closing must undo both things that opening did: the claim on the layout and the registration
    // for errors.
    EXPECT_EQ(model.allTransfersClaims(), 0);
    EXPECT_TRUE(model.errorPresenters().empty());
}

// The footer counts the connection windows that are open. The queue keeps the instances of closed windows
// while their jobs are listed, so it lists more instances than there are windows.
TEST(TransferWindows, TheFooterCountsTheConnectionWindowsThatAreOpen) {
    PublishedModel published;
    QuillmereModel& model = published.model;
    WindowManager windows(ApplicationCommands{});
    // The factory keeps references to model and windows, so both must live as long as it can be
    // called.
    windows.setConnectionWindowFactory([&model, &windows](const UUID& id) -> QWidget* {
        return new ConnectionWindow(model, windows, id, ConnectionWindow::modelParts(model, windows));
    });
    registerTransferWindows(windows, model);
    TestQueue queue;
    // Sets up seven instances, each with one completed job, while no connection window is open. A
    // footer that counted instances would already say 7.
    for (int index = 0; index < 7; ++index) {
        const UUID instance = queue.instance("Closed " + std::to_string(index));
        queue.job("Finished " + std::to_string(index), instance,
                  TransferState::completed(URL::fileURL("/downloads/f" + std::to_string(index), false)));
    }
    published.publish(queue);

    windows.openAllTransfers();
    QPointer<QMainWindow> allTransfers = windows.allTransfersWindow();
    ASSERT_TRUE(allTransfers);
    // Returns an empty string when the label is missing or hidden, so a footer the user cannot see
    // fails the comparison.
    const auto footer = [](QWidget* window) {
        const auto* count = window->findChild<QLabel*>(QStringLiteral("transfers-window-count"));
        return count != nullptr && count->isVisible() ? count->text() : QString();
    };
    EXPECT_EQ(footer(allTransfers), "0 connection windows");

    std::vector<UUID> opened;
    for (int index = 0; index < 7; ++index) {
        windows.openNewConnectionWindow();
        // Each pass replaces the list, so after the loop it holds the identifiers of all seven
        // windows.
        opened = windows.connectionWindowIDs();
    }
    ASSERT_EQ(opened.size(), 7u);
    testing::runPosted();
    EXPECT_EQ(footer(allTransfers), "7 connection windows");
    for (int index = 0; index < 3; ++index) {
        // Closes the first three and waits for each to be deleted, which takes the footer from 7
        // to 4 while the queue still lists seven instances.
        QPointer<QMainWindow> window = windows.connectionWindow(opened[static_cast<std::size_t>(index)]);
        ASSERT_TRUE(window);
        window->close();
        ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
    }
    EXPECT_EQ(model.transfers().instances.size(), 7u);
    EXPECT_EQ(footer(allTransfers), "4 connection windows");
    allTransfers->grab().save(QDir::current().filePath("all-transfers-window-count.png"));
    // Closes the All Transfers window and the four remaining connection windows while the model
    // and manager they use still exist.
    windows.closeAllWindows();
}

TEST(TransferCommands, OpenANewConnectionWindowEachTimeAndTheAllTransfersWindow) {
    QMenu file;
    // Added before the commands are installed, so the new command has to be inserted ahead of it
    // and not merely appended.
    QAction* close = file.addAction(QStringLiteral("Close Window"));
    QMenu windowMenu;
    std::vector<UUID> connections;
    int allTransfers = 0;
    installTransferCommands(file, windowMenu,
                            {[&](const UUID& id) { connections.push_back(id); },
                             [&] {
                                 ++allTransfers;
                             }});

    struct Case {
        QMenu* menu;
        const char* name;
        QString title;
        QKeySequence shortcut;
    };
    const Case cases[] = {
        {&file, "command-new-connection-window", "New Connection Window",
         QKeySequence(QStringLiteral("Ctrl+N"))},
        {&windowMenu, "command-all-transfers", "All Transfers", QKeySequence(QStringLiteral("Ctrl+Shift+T"))},
    };
    for (const Case& test : cases) {
        // Finding the action this way also requires it to be a child of its menu, not just listed
        // in it.
        auto* action = test.menu->findChild<QAction*>(QString::fromLatin1(test.name));
        ASSERT_NE(action, nullptr) << test.name;
        EXPECT_EQ(action->text(), test.title);
        EXPECT_EQ(action->shortcut(), test.shortcut);
        // Two triggers give two connection identifiers, which must differ, and two requests for
        // All Transfers. Keeping to a single All Transfers window is left to whoever receives the
        // call.
        action->trigger();
        action->trigger();
    }
    // New Connection Window comes first, before the menu's own items.
    EXPECT_EQ(file.actions().front()->objectName(), "command-new-connection-window");
    EXPECT_TRUE(file.actions().contains(close));
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_NE(connections[0], connections[1]);
    EXPECT_EQ(allTransfers, 2);
}

} // namespace
} // namespace quillmere
