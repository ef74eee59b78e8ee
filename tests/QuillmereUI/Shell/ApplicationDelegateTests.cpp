/*
 * Drives the application delegate in-process over a recording model and checks launching,
 * quitting, windows, menus and the tray by counting what reaches the model and the exit callbacks.
 * Each test builds its own Shell, calls launch(), then acts on the delegate or its window manager.
 * The model is started and the quit is carried through from the event loop, so a test waits with
 * waitUntil for what must happen and calls runPosted before asserting that nothing further did.
 */
#include "QuillmereUI/Shell/QuillmereApplicationDelegate.h"
#include "support/LogRecorder.h"
#include "support/ui/FakeSleeper.h"
#include "support/ui/RunTask.h"

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::runPosted;
using testing::waitUntil;

// The delegate over a model that records what the shell asks of it, with windows that are plain labelled
// windows standing for connection windows.
struct Shell {
    // The callbacks capture this, so a Shell has to stay at the address where it was built for as
    // long as its delegate lives.
    explicit Shell(bool tray) {
        QuillmereApplicationDelegate::Options options;
        // A QCoro::Task runs eagerly up to its first suspension, so the count rises at the moment
        // the delegate calls start, whether or not the result has been awaited yet.
        options.model.start = [this]() -> QCoro::Task<> {
            ++starts;
            co_return;
        };
        options.model.shutdown = [this]() -> QCoro::Task<> {
            ++shutdowns;
            co_return;
        };
        options.model.networkChanged = [this] {
            ++networkChanges;
        };
        options.model.hasOutstandingWork = [this] {
            return outstanding;
        };
        options.sleeper = sleeper;
        // The finished and the forced ending raise the same counter: exits == 1 proves that the
        // process would end exactly once, not which way it ended.
        options.exit = {[this] { ++exits; },
                        [this] {
                            ++exits;
                        }};
        options.trayAvailable = tray;
        delegate =
            std::make_unique<QuillmereApplicationDelegate>(std::move(options), nullptr, log->logger("app"));
        // The ids are kept in the order the windows were made, and the tests index into that list.
        // The factory sets neither a size nor WA_DeleteOnClose, so what the launch test finds of
        // these was applied by the window manager.
        delegate->windows().setConnectionWindowFactory([this](const UUID& id) {
            opened.push_back(id);
            auto* window = new QMainWindow();
            window->setWindowTitle(QStringLiteral("Quillmere"));
            window->setCentralWidget(new QLabel(QString::fromStdString(id.uuidString())));
            return window;
        });
    }

    // Qt deletes a WA_DeleteOnClose window through a deferred event, so the posted events have to
    // run before the windows are really gone and the callers may look at the delegate again.
    void closeAllWindows() {
        for (const UUID& id : delegate->windows().connectionWindowIDs()) {
            delegate->windows().connectionWindow(id)->close();
        }
        runPosted();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Built from clock, which therefore has to be declared first.
    std::shared_ptr<testing::FakeSleeper> sleeper = std::make_shared<testing::FakeSleeper>(clock);
    std::shared_ptr<testing::LogRecorder> log = testing::LogRecorder::make();
    int starts = 0;
    int shutdowns = 0;
    int networkChanges = 0;
    int exits = 0;
    bool outstanding = false;
    std::vector<UUID> opened;
    // Declared last so that it is destroyed first, while the counters, the log and the sleeper it
    // was given still exist.
    std::unique_ptr<QuillmereApplicationDelegate> delegate;
};

TEST(ApplicationDelegate, LaunchOpensOneNewWindowAndStartsTheModelFromTheEventLoop) {
    Shell shell(false);
    shell.delegate->launch();
    // Nothing has turned the loop yet: a count of 1 here would mean that launch() called the model
    // directly.
    EXPECT_EQ(shell.starts, 0);
    ASSERT_EQ(shell.opened.size(), 1u);
    EXPECT_EQ(shell.delegate->windows().windowCount(), 1u);
    QMainWindow* window = shell.delegate->windows().connectionWindow(shell.opened[0]);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->size(), WindowManager::connectionWindowSize);
    EXPECT_TRUE(window->testAttribute(Qt::WA_DeleteOnClose));
    ASSERT_TRUE(waitUntil([&] { return shell.starts == 1; }));

    // A second launch must draw a fresh id; a fixed one would pass every check above.
    Shell other(false);
    other.delegate->launch();
    ASSERT_EQ(other.opened.size(), 1u);
    EXPECT_NE(other.opened[0], shell.opened[0]);
}

TEST(ApplicationDelegate, AQuitBeforeTheModelStartedStillShutsDownAndStartsNothing) {
    Shell shell(false);
    shell.delegate->launch();
    // The start queued by launch() has not run yet, so the quit has to keep it from running as
    // well as shut down.
    shell.delegate->requestQuit();
    ASSERT_TRUE(waitUntil([&] { return shell.exits == 1; }));
    // Gives a start that is still queued its chance to run, so that the zero below means
    // something.
    runPosted();
    EXPECT_EQ(shell.shutdowns, 1);
    EXPECT_EQ(shell.starts, 0);
}

TEST(ApplicationDelegate, ClosingTheLastWindowQuitsOnlyWithoutATrayAndOnceNothingIsOutstanding) {
    // Both numbers are running totals. With no tray and work outstanding, closing gives 0 and the
    // later idle report brings it to 1; with no tray and no work, closing gives 1 and the same
    // report must leave it at 1.
    const struct {
        const char* name;
        bool tray;
        bool outstanding;
        int shutdownsAtClose;
        int shutdownsWhenIdle;
    } cases[] = {
        {"tray", true, false, 0, 0},
        {"tray, busy", true, true, 0, 0},
        {"no tray, idle", false, false, 1, 1},
        {"no tray, busy then idle", false, true, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell(c.tray);
        shell.delegate->launch();
        ASSERT_TRUE(waitUntil([&] { return shell.starts == 1; }));
        // The tray object exists exactly when the options said a tray is available.
        EXPECT_EQ(shell.delegate->tray() != nullptr, c.tray);
        shell.outstanding = c.outstanding;
        shell.delegate->outstandingWorkChanged(); // changes while a window is open change nothing
        shell.closeAllWindows();
        ASSERT_EQ(shell.delegate->windows().windowCount(), 0u);
        EXPECT_EQ(shell.shutdowns, c.shutdownsAtClose);

        // Sent in every case, also where the quit has already begun, to show that a late report
        // starts no second shut-down.
        shell.outstanding = false;
        shell.delegate->outstandingWorkChanged();
        runPosted();
        EXPECT_EQ(shell.shutdowns, c.shutdownsWhenIdle);
        // Each shut-down ends the process once, so the exits follow the same column of the table.
        EXPECT_EQ(shell.exits, c.shutdownsWhenIdle);
    }
}

TEST(ApplicationDelegate, AWindowOpenedWhileWaitingForTheDownloadsKeepsTheProcess) {
    Shell shell(false);
    shell.delegate->launch();
    shell.outstanding = true;
    shell.closeAllWindows();
    EXPECT_TRUE(shell.delegate->isWaitingForIdle());
    shell.delegate->activate(); // another start opens a window in the running process
    EXPECT_EQ(shell.delegate->windows().windowCount(), 1u);
    shell.outstanding = false;
    // The same report would end a windowless process. The window opened in between has to call off
    // the wait, or the user would lose it as soon as the last download finished.
    shell.delegate->outstandingWorkChanged();
    runPosted();
    EXPECT_EQ(shell.shutdowns, 0);
}

TEST(ApplicationDelegate, AnotherStartRaisesAnOpenWindowOrOpensOneAndAnAddressNeverOpensOne) {
    // With a tray the process outlives its windows, which the steps after closeAllWindows() depend
    // on.
    Shell shell(true);
    shell.delegate->launch();
    shell.delegate->windows().openNewConnectionWindow();
    ASSERT_EQ(shell.opened.size(), 2u);
    QMainWindow* first = shell.delegate->windows().connectionWindow(shell.opened[0]);
    // Two windows are open and the second is the newer one, so making the first active tells "last
    // active" apart from "last opened". Activation is only a request to the window system, hence
    // the wait.
    first->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return shell.delegate->windows().lastActiveWindow() == first; }));
    shell.delegate->activate();
    EXPECT_EQ(shell.opened.size(), 2u);
    EXPECT_EQ(shell.delegate->windows().lastActiveWindow(), first);

    // Sent once with windows open and once with none: either way the address is dropped with a
    // notice, and the second must not open a window.
    shell.delegate->receiveURL(QStringLiteral("com.orvik.quillmere.auth://callback?code=secret"));
    shell.closeAllWindows();
    shell.delegate->receiveURL(QStringLiteral("com.orvik.quillmere.auth://callback?code=secret"));
    EXPECT_EQ(shell.delegate->windows().windowCount(), 0u);
    const auto dropped = shell.log->messages(LogLevel::notice, "Callback address dropped");
    ASSERT_EQ(dropped.size(), 2u);
    // The query of a callback address can carry a credential, so the notice must not repeat it.
    EXPECT_EQ(dropped[0].find("secret"), std::string::npos);

    shell.delegate->activate();
    EXPECT_EQ(shell.opened.size(), 3u);
    EXPECT_EQ(shell.delegate->windows().windowCount(), 1u);
}

// Looks the action up by object name rather than by its label, through all descendants of the
// window. The result is null when there is none, which the updater check relies on; other callers
// dereference it directly.
QAction* action(QWidget& window, const char* name) {
    return window.findChild<QAction*>(QString::fromLatin1(name));
}

TEST(ApplicationDelegate, EveryWindowHasTheApplicationMenusAndTheTrayOffersItsItems) {
    Shell shell(true);
    shell.delegate->launch();
    QMainWindow* window = shell.delegate->windows().connectionWindow(shell.opened[0]);
    ASSERT_NE(window->menuBar(), nullptr);
    QStringList titles;
    // An empty menu is present in the bar but hidden, so only the visible ones are compared.
    for (QAction* menu : window->menuBar()->actions()) {
        if (menu->isVisible()) {
            titles << menu->text();
        }
    }
    // The Window menu shows once the transfer commands fill it.
    EXPECT_EQ(titles, (QStringList{QStringLiteral("&File"), QStringLiteral("&Help")}));
    EXPECT_EQ(action(*window, "action-quit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_EQ(action(*window, "action-close-window")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_W));
    EXPECT_EQ(action(*window, "action-settings")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_FALSE(action(*window, "action-settings")->isEnabled()); // no settings window registered
    EXPECT_NE(action(*window, "action-about"), nullptr);
    EXPECT_EQ(action(*window, "action-check-for-updates"), nullptr); // no updater in this build

    // A contributor reaches open windows and later ones.
    shell.delegate->windows().addMenuContributor([](const WindowMenus& menus) {
        menus.windowMenu.addAction(QStringLiteral("All Transfers"))
            ->setObjectName(QStringLiteral("contributed"));
    });
    // The loop below then covers both sides: opened[0] was built before the contributor was added,
    // opened[1] after.
    shell.delegate->windows().openNewConnectionWindow();
    for (const UUID& id : shell.opened) {
        QMainWindow* each = shell.delegate->windows().connectionWindow(id);
        EXPECT_NE(action(*each, "contributed"), nullptr);
        EXPECT_TRUE(each->findChild<QMenu*>(QStringLiteral("menu-window"))->menuAction()->isVisible());
    }

    // A settings window registered later is opened once and raised after.
    int settingsMade = 0;
    shell.delegate->windows().setSettingsFactory([&] {
        ++settingsMade;
        return new QLabel(QStringLiteral("Settings"));
    });
    // The settings action is looked up on a window built after the factory was registered, which
    // is opened[2].
    shell.delegate->windows().openNewConnectionWindow();
    QMainWindow* third = shell.delegate->windows().connectionWindow(shell.opened[2]);
    ASSERT_TRUE(action(*third, "action-settings")->isEnabled());
    action(*third, "action-settings")->trigger();
    // The window from the first trigger is still open, so the second must find it rather than call
    // the factory again.
    action(*third, "action-settings")->trigger();
    EXPECT_EQ(settingsMade, 1);

    ApplicationTray* tray = shell.delegate->tray();
    ASSERT_NE(tray, nullptr);
    tray->menu().findChild<QAction*>(QStringLiteral("tray-new-window"))->trigger();
    EXPECT_EQ(shell.opened.size(), 4u);
    tray->menu().findChild<QAction*>(QStringLiteral("tray-quit"))->trigger();
    // Two quits from different places, with no turn of the loop between them, have to share one
    // shut-down and one exit.
    action(*window, "action-quit")->trigger();
    ASSERT_TRUE(waitUntil([&] { return shell.exits == 1; }));
    EXPECT_EQ(shell.shutdowns, 1);
}

TEST(ApplicationDelegate, ARestoredWindowIsFoundUnderItsNewIdentity) {
    Shell shell(false);
    shell.delegate->launch();
    QMainWindow* window = shell.delegate->windows().connectionWindow(shell.opened[0]);
    const UUID restored = UUID::random();
    // The caller passes the widget inside the window, not the window itself, and the manager has
    // to find the window that holds it.
    shell.delegate->windows().rekeyConnectionWindow(window->centralWidget(), restored);
    EXPECT_EQ(shell.delegate->windows().connectionWindow(restored), window);
    // The old id must stop resolving, or one window would be known under two ids.
    EXPECT_EQ(shell.delegate->windows().connectionWindow(shell.opened[0]), nullptr);
    shell.delegate->windows().openConnectionWindow(restored); // raises it, opens nothing
    EXPECT_EQ(shell.opened.size(), 1u);
}

} // namespace
} // namespace quillmere
