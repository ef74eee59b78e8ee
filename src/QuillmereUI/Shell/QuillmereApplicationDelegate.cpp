/*
 * Decides how long the process lives, from its windows, its tray and the model's outstanding work.
 * Events from other starts, logind, signals and the session arrive through the listenTo()
 * overloads and end in the same few operations. Quit requests from all of them meet in
 * requestQuit(), which passes them to the QuitController; several handlers ask its isQuitting()
 * first, so they do nothing once the shut-down has begun. Without a tray, waitingForIdle_ links
 * the closing of the last window to a later outstandingWorkChanged().
 */
#include "QuillmereUI/Shell/QuillmereApplicationDelegate.h"

#include "QuillmereUI/Shell/InstanceServer.h"
#include "QuillmereUI/Shell/LogindWakeSource.h"
#include "QuillmereUI/Shell/TerminationSignals.h"

#include <QGuiApplication>
#include <QSessionManager>
#include <QTimer>

namespace quillmere {

// The quit command given to windows_ uses quit_, which is made only in the body, so it must not be
// called during construction. Whether tray_ is made here later decides whether closing the last
// window may end the process.
QuillmereApplicationDelegate::QuillmereApplicationDelegate(Options options, QObject* parent, AppLogger logger)
    : QObject(parent), options_(std::move(options)), logger_(std::move(logger)),
      windows_(ApplicationCommands{{}, [this] { requestQuit(); }, {}}) {
    quit_ = std::make_unique<QuitController>(options_.model.shutdown, options_.sleeper, options_.exit,
                                             nullptr, logger_);
    if (options_.trayAvailable) {
        ApplicationTray::Actions actions;
        actions.newWindow = [this] {
            windows_.openNewConnectionWindow();
        };
        actions.quit = [this] {
            requestQuit();
        };
        actions.activate = [this] {
            activate();
        };
        tray_ = std::make_unique<ApplicationTray>(std::move(actions));
    }
    connect(&windows_, &WindowManager::lastWindowClosed, this,
            &QuillmereApplicationDelegate::lastWindowClosed);
    // A new window means the process is needed again; when that one closes, lastWindowClosed()
    // decides afresh.
    connect(&windows_, &WindowManager::windowOpened, this, [this] { waitingForIdle_ = false; });
}

QuillmereApplicationDelegate::~QuillmereApplicationDelegate() {
    // Cancelled first, so the model's start is asked to stop before the windows are torn down.
    startTask_.cancel();
    // The windows go first, while what they may reach still exists; their going is no quit request.
    disconnect(&windows_, nullptr, this, nullptr);
    windows_.closeAllWindows();
}

void QuillmereApplicationDelegate::launch() {
    if (tray_) {
        tray_->show();
    }
    windows_.openNewConnectionWindow();
    QTimer::singleShot(0, this, [this] {
        // A quit may have been requested between launch() and this turn of the event loop; the
        // model is then not started at all.
        if (quit_->isQuitting() || !options_.model.start) {
            return;
        }
        startTask_ = TaskHandle::start(
            [start = options_.model.start](std::stop_token) -> QCoro::Task<> { co_await start(); });
    });
}

void QuillmereApplicationDelegate::requestQuit() {
    if (tray_ && !quit_->isQuitting()) {
        // The icon is hidden before the controller is asked, because a shut-down that returns
        // without waiting runs the exit inside that call.
        tray_->hide();
    }
    quit_->requestQuit();
}

void QuillmereApplicationDelegate::activate() {
    if (quit_->isQuitting()) {
        return;
    }
    windows_.activate();
}

void QuillmereApplicationDelegate::receiveURL(const QString& url) {
    if (options_.openURL) {
        options_.openURL(url);
    } else {
        // The address may carry a sign-in ticket: it is never logged.
        logger_.notice("Callback address dropped: nothing in this build takes it");
    }
}

void QuillmereApplicationDelegate::outstandingWorkChanged() {
    // Acts only after lastWindowClosed() has put the quit off. A model without hasOutstandingWork
    // counts as having none. The flag is cleared before quitting, so further calls do nothing.
    if (waitingForIdle_ && windows_.windowCount() == 0 &&
        !(options_.model.hasOutstandingWork && options_.model.hasOutstandingWork())) {
        waitingForIdle_ = false;
        logger_.info("Downloads ended with no window open; quitting");
        requestQuit();
    }
}

// With a tray the process stays, since a window can be opened from there. Without one, say a
// single download is running: the flag is set, and the model's next outstandingWorkChanged() with
// nothing left quits.
void QuillmereApplicationDelegate::lastWindowClosed() {
    if (quit_->isQuitting() || tray_) {
        return;
    }
    if (options_.model.hasOutstandingWork && options_.model.hasOutstandingWork()) {
        logger_.info("Last window closed with downloads outstanding; quitting once they end");
        waitingForIdle_ = true;
        return;
    }
    requestQuit();
}

void QuillmereApplicationDelegate::listenTo(InstanceServer& server) {
    connect(&server, &InstanceServer::activateRequested, this, &QuillmereApplicationDelegate::activate);
    connect(&server, &InstanceServer::urlReceived, this, &QuillmereApplicationDelegate::receiveURL);
    // A start during the shut-down waits for the lock and then runs, rather than hand its message to a
    // process that is going away.
    connect(quit_.get(), &QuitController::quitStarted, &server, &InstanceServer::close);
}

void QuillmereApplicationDelegate::listenTo(LogindWakeSource& wake) {
    connect(&wake, &LogindWakeSource::woke, this, [this] {
        // A wake during the shut-down is ignored, so the model is not told to use the network
        // again while it stops.
        if (options_.model.networkChanged && !quit_->isQuitting()) {
            options_.model.networkChanged();
        }
    });
}

void QuillmereApplicationDelegate::listenTo(TerminationSignals& signals) {
    connect(&signals, &TerminationSignals::received, this, [this](int signalNumber) {
        logger_.notice("Termination signal received signal=" + std::to_string(signalNumber));
        // A repeated signal is logged again but does not restart the shut-down or its time limit.
        requestQuit();
    });
}

void QuillmereApplicationDelegate::listenTo(QGuiApplication& application) {
    // The session is ending (logout): the same orderly shut-down. Restarting the process with the next
    // session is left to the window layout the model saves, not to the session manager.
    connect(&application, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
        manager.setRestartHint(QSessionManager::RestartNever);
        requestQuit();
    });
}

} // namespace quillmere
