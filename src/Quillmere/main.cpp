#include "Quillmere/ModelWiring.h"
#include "Quillmere/ShellWiring.h"
#include "QuillmereBackend/BackendClient.h"
#include "QuillmereCore/AllocatorTuning.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereCore/DescriptorLimit.h"
#include "QuillmereCore/UserDefaults.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereLogging/ApplicationDataDirectory.h"
#include "QuillmereLogging/FileLogWriter.h"
#include "QuillmerePlatform/LogindKeepAwake.h"
#include "QuillmerePlatform/SecretServiceKeychainBackend.h"
#include "QuillmereUI/Account/AccountModel.h"
#include "QuillmereUI/Account/SignInCallbackRouter.h"
#include "QuillmereUI/AppModel/NetworkMonitor.h"
#include "QuillmereUI/AppModel/PanelFolderPicker.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/ConnectionWindow.h"
#include "QuillmereUI/Shell/ApplicationIcon.h"
#include "QuillmereUI/Shell/InstanceGuard.h"
#include "QuillmereUI/Shell/InstanceServer.h"
#include "QuillmereUI/Shell/LogindWakeSource.h"
#include "QuillmereUI/Shell/QuillmereApplicationDelegate.h"
#include "QuillmereUI/Shell/TerminationSignals.h"
#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Toolkit/FocusRingStyle.h"
#include "QuillmereUI/Toolkit/Formatters.h"
#include "QuillmereUI/Toolkit/SheetFocus.h"
#include "QuillmereUI/Transfers/TransferWindows.h"
#include "QuillmereUI/Transfers/UserNotificationAlerts.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// The client of the maker's service. The shipped program talks only to the https address it was built with;
// the build that the end-to-end tests run (never installed) may be pointed at their loopback service.
BackendClient serviceClient() {
#ifdef QUILLMERE_TEST_SERVICE_VARIABLE
    if (const char* address = std::getenv(QUILLMERE_TEST_SERVICE_VARIABLE)) {
        return BackendClient::standard(
            BackendConfiguration(address, std::string(BackendConfiguration::standardHeaderPrefix)));
    }
#endif
    return BackendClient::standard();
}

// Without any of these Qt cannot open a window and would abort with several lines of its own.
bool hasGraphicalSession() {
    return isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
}

// Takes the windows off the screen at once, before the process ends without destructors. A process with a
// file open on a disk that does not answer stays in the kernel until the disk answers, and its connection to
// the display with it: its windows would stay on the screen, frozen.
void hideWindowsNow() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        window->hide();
    }
    QGuiApplication::sync();
}

// After the event loop: long enough for the stopped tasks to end, short beside the quit path's own limit.
constexpr std::chrono::milliseconds remainingWorkLimit{1'000};

// The application from its model to the end of its event loop; everything made here is gone when it returns.
int runApplication(QApplication& application, InstanceServer& instanceServer,
                   const std::vector<std::string>& arguments) {
    const auto defaults = std::make_shared<FileUserDefaults>(FileUserDefaults::standardLocation(),
                                                             FileUserDefaults::Writing::behind);
    FileLogWriter::configureShared(defaults, ApplicationDataDirectory::shared());
    AppLogger("app").info(appEnvironmentLine().toStdString());

    QuillmereModel::Services services;
    services.account = AccountModel::live(defaults, serviceClient());
    services.keychain = std::make_shared<SecretServiceKeychainBackend>();
    services.defaults = defaults;
    services.clock = SystemClock::shared();
    services.sleeper = Sleeper::system();
    services.keepAwake = std::make_shared<LogindKeepAwake>();
    services.alerts = UserNotificationAlerts::desktop();
    services.network = NetworkMonitor::system(AppLogger("app"));
    services.folderPicker = std::make_shared<PanelFolderPicker>();
    QuillmereModel model(std::move(services));

    QuillmereApplicationDelegate::Options options;
    options.model = modelLifecycle(model, [defaults] { defaults->flush(); });
    options.sleeper = model.sleeper();
    options.exit.finished = [] {
        QCoreApplication::exit(0);
    };
    options.exit.forced = [] {
        hideWindowsNow();
        exitWithoutDestructors([] { FileLogWriter::shared()->flush(); });
    };
    options.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    options.openURL = [](const QString& url) {
        SignInCallbackRouter::shared().route(url);
    };
    QuillmereApplicationDelegate delegate(std::move(options));
    delegate.windows().setConnectionWindowFactory([&model, &delegate](const UUID& id) -> QWidget* {
        return new ConnectionWindow(model, delegate.windows(), id,
                                    ConnectionWindow::modelParts(model, delegate.windows()));
    });
    registerTransferWindows(delegate.windows(), model);
    registerModelWindows(delegate.windows(), model);
    quitWhenIdle(model, delegate);

    TerminationSignals signals;
    LogindWakeSource wake;
    delegate.listenTo(instanceServer);
    delegate.listenTo(signals);
    delegate.listenTo(wake);
    delegate.listenTo(application);

    delegate.launch();
    // Started by the desktop with a sign-in return while no process ran: it goes where a forwarded one goes.
    if (const std::optional<QString> url = startupURL(arguments)) {
        delegate.receiveURL(*url);
    }
    const int status = QApplication::exec();
    // The model has shut down (its layout is saved): the windows may go now.
    delegate.windows().closeAllWindows();
    // A download that a disk still holds (a stalled network mount) was left to end on its own: destroying
    // the engine would wait for that disk. What it made durable is on disk, and the next start finds its
    // job as after a kill.
    if (const auto& coordinator = model.coordinator(); coordinator && coordinator->hasWorkLeftRunning()) {
        AppLogger("app").notice("Ending the process with downloads left to the disk that holds them");
        hideWindowsNow();
        exitWithoutDestructors([] { FileLogWriter::shared()->flush(); });
    }
    return status;
}

int run(int argc, char** argv) {
    if (!hasGraphicalSession()) {
        std::fputs("Quillmere needs a graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set.\n",
                   stderr);
        return 1;
    }

    // First of all, before anything reads the data folder: one process per user.
    std::optional<InstanceGuard> guard;
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    try {
        guard.emplace(
            InstanceGuard::claim(InstanceLocations::standard(), InstanceMessage::fromArguments(arguments)));
    } catch (const InstanceGuardError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    if (!guard->isPrimary()) {
        return 0; // the running process has the message
    }

    QApplication application(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(QUILLMERE_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("quillmere"));
    QApplication::setWindowIcon(applicationIcon());
    keepFocusVisible(application);
    keepSheetsFocused(application);
    QApplication::setQuitOnLastWindowClosed(false);
    std::unique_ptr<InstanceServer> instanceServer;
    try {
        instanceServer = guard->listen();
    } catch (const InstanceGuardError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    const int status = runApplication(application, *instanceServer, arguments);
    // The tasks that the model, the windows and the shell stopped as they went end now, while the
    // application object is still there to run their last steps.
    runRemainingMainThreadWork(remainingWorkLimit);
    return status;
}

} // namespace
} // namespace quillmere

int main(int argc, char** argv) {
    quillmere::tuneAllocatorForTransfers();
    quillmere::raiseDescriptorLimit();
    return quillmere::run(argc, argv);
}
