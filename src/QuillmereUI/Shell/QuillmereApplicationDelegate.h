#pragma once

#include "QuillmereLogging/AppLogger.h"
#include "QuillmereUI/Shell/ApplicationTray.h"
#include "QuillmereUI/Shell/QuitController.h"
#include "QuillmereUI/Shell/WindowManager.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QGuiApplication;

namespace quillmere {

class InstanceServer;
class LogindWakeSource;
class TerminationSignals;

// What the shell asks of the application model over the process's life. The application wires the model's
// own operations; tests give fakes.
struct ModelLifecycle {
    // The background work, once, from the first turn of the event loop.
    std::function<QCoro::Task<>()> start;
    // The orderly stop before the process ends (the quit path adds the time limit).
    std::function<QCoro::Task<>()> shutdown;
    // The computer woke from sleep.
    std::function<void()> networkChanged;
    // Whether the process is still needed without windows: a download outstanding or a promised file awaited.
    std::function<bool()> hasOutstandingWork;
};

// The application around its windows: launches the model, opens the first window, keeps the process running
// with its windows closed (in the tray, or until the downloads end where there is no tray), answers other
// starts of the application, and turns every quit request (menu, tray, signal, the session's end) into the
// one orderly shut-down with its time limit. Created after the instance guard has made this process the
// primary one. Main thread.
class QuillmereApplicationDelegate final : public QObject {
    Q_OBJECT

public:
    struct Options {
        ModelLifecycle model;
        // The quit path's time limit runs on it.
        std::shared_ptr<Sleeper> sleeper;
        QuitController::Exit exit;
        // Whether the desktop shows a tray (QSystemTrayIcon::isSystemTrayAvailable()).
        bool trayAvailable = false;
        // Takes a sign-in callback address handed over by another start; empty: the address is dropped.
        std::function<void(const QString& url)> openURL;
    };

    explicit QuillmereApplicationDelegate(Options options, QObject* parent = nullptr,
                                          AppLogger logger = AppLogger("app"));
    ~QuillmereApplicationDelegate() override;

    WindowManager& windows() { return windows_; }
    QuitController& quitController() { return *quit_; }
    // Null where the desktop has no tray.
    ApplicationTray* tray() const { return tray_.get(); }

    // Shows the tray icon, opens one connection window with a new identifier and starts the model from the
    // first turn of the event loop.
    void launch();
    void requestQuit();
    // Another start asked to be shown: raises the last active window, or opens a connection window.
    void activate();
    // Another start handed over an address (the browser's return from a sign-in). Never opens a window.
    void receiveURL(const QString& url);
    // The model's outstanding work may have ended (its transfers were published, or a promised download
    // stopped being waited for): a process without windows and tray quits once nothing is outstanding.
    void outstandingWorkChanged();

    // Wires the event sources of the running process to the operations above.
    void listenTo(InstanceServer& server);
    void listenTo(LogindWakeSource& wake);
    void listenTo(TerminationSignals& signals);
    void listenTo(QGuiApplication& application);

    // Waiting for the downloads to end before quitting, with no window and no tray.
    bool isWaitingForIdle() const { return waitingForIdle_; }

private:
    void lastWindowClosed();

    const Options options_;
    const AppLogger logger_;
    WindowManager windows_;
    std::unique_ptr<QuitController> quit_;
    std::unique_ptr<ApplicationTray> tray_;
    TaskHandle startTask_;
    bool waitingForIdle_ = false;
};

} // namespace quillmere
