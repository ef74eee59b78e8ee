/*
 * Starts application processes and drives them from outside with command-line tools, inside an
 * environment built once by the constructor. The constructor settles the display, the temporary
 * home and, when asked, a session bus with keyring and notification recorder; each step writes its
 * result into environment_, which later processes inherit, so the order matters. Lookups, key
 * presses, clicks and screen pictures go through run(), which starts a tool and hands back its
 * standard output. Waiting is done by polling against a deadline. At the end the applications stop
 * before the helpers, and the helpers before the X server they may depend on.
 */
#include "ShellHarness.h"

#include "QuillmereCore/UserDefaults.h"
#include "QuillmereLogging/FileLogWriter.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <cctype>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>

#ifndef QUILLMERE_EXECUTABLE
#define QUILLMERE_EXECUTABLE ""
#endif
#ifndef QUILLMERE_SCREENSHOT_DIR
#define QUILLMERE_SCREENSHOT_DIR ""
#endif
#ifndef QUILLMERE_WIDGET_PROBE
#define QUILLMERE_WIDGET_PROBE ""
#endif
#ifndef QUILLMERE_SANITIZER_RUNTIME
#define QUILLMERE_SANITIZER_RUNTIME ""
#endif
#ifndef QUILLMERE_SESSION_BUS_CONFIG
#define QUILLMERE_SESSION_BUS_CONFIG ""
#endif
#ifndef QUILLMERE_NOTIFICATION_RECORDER
#define QUILLMERE_NOTIFICATION_RECORDER ""
#endif
#ifndef QUILLMERE_KEYRING_SECRETS
#define QUILLMERE_KEYRING_SECRETS ""
#endif

namespace quillmere::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Looks the program up on the test process's own PATH; findExecutable gives an empty string when
// there is no match.
bool has(const char* program) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

// The system's interpreter, which has the distribution's D-Bus bindings, over one earlier on the PATH.
QString python() {
    return std::filesystem::exists("/usr/bin/python3") ? QStringLiteral("/usr/bin/python3")
                                                       : QStringLiteral("python3");
}

// The application and the helpers go with the test process, even when it crashes: left behind, they would
// keep its output open and CTest waiting for it.
void endWithParent(QProcess& process) {
    // The modifier runs in the child between fork and exec, so it may make only async-signal-safe
    // calls, and it has to be installed before start(). The setting survives the exec. Linux ties
    // it to the thread that started the child, not to the whole process: a harness built on a
    // short-lived thread would lose its children when that thread ends.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// Ends a helper process: asks first, then insists.
void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    // SIGTERM first, then SIGKILL after five seconds; the second wait reaps the process, so one
    // helper can hold up the teardown for ten seconds at most.
    process.terminate();
    if (!process.waitForFinished(5'000)) {
        process.kill();
        process.waitForFinished(5'000);
    }
}

} // namespace

// Everything is configured before start(), since QProcess applies the environment, the redirection
// and the child modifier at launch. If the launch fails, the constructor throws and no Application
// exists.
ShellHarness::Application::Application(const QString& program, const QProcessEnvironment& environment,
                                       const std::vector<std::string>& arguments,
                                       std::filesystem::path outputFile)
    : outputFile_(std::move(outputFile)) {
    QStringList list;
    for (const std::string& argument : arguments) {
        list << QString::fromStdString(argument);
    }
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(QString::fromStdString(outputFile_.string()));
    endWithParent(process_);
    process_.start(program, list);
    // start() itself returns at once; a missing or non-executable program shows up only in this
    // wait.
    if (!process_.waitForStarted(10'000)) {
        throw std::runtime_error("quillmere did not start: " + process_.errorString().toStdString());
    }
}

ShellHarness::Application::~Application() {
    end();
}

void ShellHarness::Application::end() {
    if (process_.state() != QProcess::NotRunning) {
        // Kills outright, giving the application no chance to shut down; a test that checks a
        // clean exit calls signal() and waitForExit() first. Once the process has ended a further
        // call does nothing, so stopAll() and the destructor can both call this.
        process_.kill();
        process_.waitForFinished(5'000);
    }
}

std::optional<int> ShellHarness::Application::waitForExit(std::chrono::milliseconds limit) {
    // The state is checked first because waitForFinished() also returns false for a process that
    // has already ended, which would look like a timeout here.
    if (process_.state() != QProcess::NotRunning &&
        !process_.waitForFinished(static_cast<int>(limit.count()))) {
        return std::nullopt;
    }
    // Death by a signal is reported as -1, which no normal exit on Linux can give (0 to 255): a
    // process that exits with 3 yields 3, one ended by SIGKILL yields -1.
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

void ShellHarness::Application::signal(int signalNumber) {
    // processId() is 0 when nothing runs, and kill(0, …) would signal the test's own process
    // group, so the check protects the test itself.
    if (process_.processId() > 0) {
        ::kill(static_cast<pid_t>(process_.processId()), signalNumber);
    }
}

std::string ShellHarness::Application::output() const {
    // Read afresh from the file on each call, so it works during the run and after it; a file that
    // can't be opened gives an empty string.
    std::ifstream stream(outputFile_);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Builds a comma-separated list such as "xdotool, import"; empty means that nothing checked here
// is missing.
std::string ShellHarness::missingTools() {
    std::string missing;
    for (const char* program : {"xdotool", "import"}) {
        if (!has(program)) {
            missing += std::string(missing.empty() ? "" : ", ") + program;
        }
    }
    if (!std::string_view(QUILLMERE_WIDGET_PROBE).empty() &&
        !std::filesystem::exists(QUILLMERE_WIDGET_PROBE)) {
        missing += std::string(missing.empty() ? "" : ", ") + QUILLMERE_WIDGET_PROBE;
    }
    // Xvfb matters only when the constructor will have to start it, which is when DISPLAY is unset
    // or empty; this test has to match the one there.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && !has("Xvfb")) {
        missing += std::string(missing.empty() ? "" : ", ") + "Xvfb";
    }
    return missing;
}

ShellHarness::ShellHarness() : ShellHarness(Options{}) {}

ShellHarness::ShellHarness(Options options)
    : executable_(options.executable.empty() ? QStringLiteral(QUILLMERE_EXECUTABLE)
                                             : QString::fromStdString(options.executable)) {
    // A copy of the test's environment: the changes below reach the processes started with it and
    // leave the test process alone.
    environment_ = QProcessEnvironment::systemEnvironment();
    QString display = environment_.value(QStringLiteral("DISPLAY"));
    if (display.isEmpty()) {
        // An X server of our own; it writes the display number it chose once it accepts connections.
        display_ = std::make_unique<QProcess>();
        endWithParent(*display_);
        // With -displayfd the server picks a free display number itself and writes it to
        // descriptor 1, so harnesses running side by side don't compete for a fixed one.
        display_->start(QStringLiteral("Xvfb"),
                        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                         QStringLiteral("0"), QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp")});
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        // Waits for a complete line, not just for some bytes, as the number could arrive in
        // pieces.
        while (!display_->canReadLine() && Clock::now() < deadline) {
            display_->waitForReadyRead(200);
        }
        // The line "99\n" becomes ":99". When nothing came before the deadline, readLine() is
        // empty and the bare ":" below tells of the failure.
        display = QStringLiteral(":") + QString::fromUtf8(display_->readLine()).trimmed();
        if (display == QStringLiteral(":")) {
            throw std::runtime_error("Xvfb did not start");
        }
    }
    const QString home = QString::fromStdString(home_.path().string());
    const std::filesystem::path runtime = home_ / "runtime";
    std::filesystem::create_directories(runtime);
    // The XDG rules want the runtime folder open to its owner alone; the default permissions of a
    // new folder are usually wider.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    environment_.insert(QStringLiteral("DISPLAY"), display);
    // Forces Qt onto X11, because xdotool and import can't see or drive windows on a tester's
    // Wayland session.
    environment_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment_.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment_.insert(QStringLiteral("HOME"), home);
    environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment_.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment_.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    environment_.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.string()));
    // No keyring, no session bus of the tester's: the application must cope without them. An address that
    // leads nowhere, since without one libdbus would launch a bus of its own for the display.
    environment_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                        QStringLiteral("unix:path=") + home + QStringLiteral("/no-session-bus"));

    // Lies under the XDG_CONFIG_HOME set above and has to be written before the first start(), so
    // that the application finds logging switched on; todaysLog() depends on that.
    const std::filesystem::path defaultsFile = home_ / "config" / "Quillmere" / "defaults.json";
    std::filesystem::create_directories(defaultsFile.parent_path());
    FileUserDefaults defaults(defaultsFile);
    defaults.set(std::string(FileLogWriter::enabledKey), true);

    if (options.desktopSession) {
        // C++ doesn't run the destructor of an object whose constructor throws, so the helpers
        // already started, and the X server, are stopped here in their proper order.
        try {
            startDesktopSession();
        } catch (...) {
            stopAll();
            throw;
        }
    }
}

// The helper gets environment_ as it is at this moment, so variables it needs must be inserted
// before the call. Its errors go to the test's own error stream while its standard output stays a
// pipe, from which the caller can read, as is done for the bus address.
std::unique_ptr<QProcess> ShellHarness::startHelper(const QString& program,
                                                    const QStringList& arguments) const {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment_);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    endWithParent(*process);
    process->start(program, arguments);
    if (!process->waitForStarted(10'000)) {
        throw std::runtime_error(program.toStdString() +
                                 " did not start: " + process->errorString().toStdString());
    }
    return process;
}

// The order is fixed: the bus comes first, its address goes into environment_, and then come the
// keyring and the recorder, which need that address to join it. Each service is waited for by its
// bus name, since a started process isn't yet a reachable one.
void ShellHarness::startDesktopSession() {
    const std::filesystem::path bus = home_ / "bus";
    std::filesystem::create_directories(bus);
    std::filesystem::permissions(bus, std::filesystem::perms::owner_all);
    // Given unix:dir, the daemon creates a socket with a name of its own choosing in that folder,
    // so the real address is known only from the line it prints on descriptor 1.
    auto daemon = startHelper(QStringLiteral("dbus-daemon"),
                              {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                               QStringLiteral("--config-file=" QUILLMERE_SESSION_BUS_CONFIG),
                               QString::fromStdString("--address=unix:dir=" + bus.string())});
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!daemon->canReadLine() && Clock::now() < deadline) {
        daemon->waitForReadyRead(200);
    }
    const QString address = QString::fromUtf8(daemon->readLine()).trimmed();
    // Handed to helpers_ before the check below, so that stopAll() also ends a daemon that printed
    // no address.
    helpers_.push_back(std::move(daemon));
    if (address.isEmpty()) {
        throw std::runtime_error("the session bus did not start");
    }
    // Replaces the dead address set by the constructor; the helpers below, dbus-send in
    // waitForBusName() and the applications all take the bus from here.
    environment_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);

    // An unlocked login keyring: the password on standard input creates it.
    auto keyring = startHelper(
        QStringLiteral("gnome-keyring-daemon"),
        {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    keyring->write("quillmere-journey");
    keyring->waitForBytesWritten(10'000);
    // The daemon reads the password up to the end of input, so it would keep waiting if the
    // channel stayed open.
    keyring->closeWriteChannel();
    helpers_.push_back(std::move(keyring));
    if (!waitForBusName("org.freedesktop.secrets")) {
        throw std::runtime_error("gnome-keyring-daemon did not appear on the session bus");
    }

    // Appears on the bus before any application starts, so an early notification finds its server;
    // notifications() reads the file named here.
    helpers_.push_back(startHelper(python(), {QStringLiteral(QUILLMERE_NOTIFICATION_RECORDER),
                                              QString::fromStdString(notificationRecord().string())}));
    if (!waitForBusName("org.freedesktop.Notifications")) {
        throw std::runtime_error("the notification recorder did not appear on the session bus");
    }
}

// Asks the bus daemon itself whether the name has an owner, which doesn't launch the service as a
// call to the service could. A dbus-send that fails prints no "boolean true" and simply counts as
// not yet; the question is repeated every 100 ms for up to 30 seconds.
bool ShellHarness::waitForBusName(const std::string& name) const {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        const std::string reply = run(
            QStringLiteral("dbus-send"),
            {QStringLiteral("--session"), QStringLiteral("--print-reply"),
             QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
             QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QString::fromStdString("string:" + name)});
        if (reply.find("boolean true") != std::string::npos) {
            return true;
        }
        QThread::msleep(100);
    }
    return false;
}

// The record holds one JSON object a line and is read from its start on each call, so the result
// grows during a test. No file gives an empty list; a line that isn't a JSON object still gives an
// entry, with empty texts.
std::vector<ShellHarness::Notification> ShellHarness::notifications() const {
    std::vector<Notification> notifications;
    std::ifstream record(notificationRecord());
    for (std::string line; std::getline(record, line);) {
        const QJsonObject entry = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        notifications.push_back(Notification{entry.value(QLatin1String("app_name")).toString().toStdString(),
                                             entry.value(QLatin1String("summary")).toString().toStdString(),
                                             entry.value(QLatin1String("body")).toString().toStdString()});
    }
    return notifications;
}

// The script runs with environment_, so it sees the harness's bus and not the tester's. It prints
// one JSON object a line; an attribute whose value isn't a string comes back empty.
std::vector<ShellHarness::KeyringItem> ShellHarness::keyringItems() const {
    std::vector<KeyringItem> items;
    std::istringstream lines(run(python(), {QStringLiteral(QUILLMERE_KEYRING_SECRETS)}));
    for (std::string line; std::getline(lines, line);) {
        const QJsonObject entry = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        KeyringItem item{entry.value(QLatin1String("label")).toString().toStdString(),
                         {},
                         entry.value(QLatin1String("secret")).toString().toStdString()};
        const QJsonObject attributes = entry.value(QLatin1String("attributes")).toObject();
        for (auto attribute = attributes.begin(); attribute != attributes.end(); ++attribute) {
            item.attributes.emplace(attribute.key().toStdString(),
                                    attribute.value().toString().toStdString());
        }
        items.push_back(std::move(item));
    }
    return items;
}

// The X server is reported on before stopAll(), which would end it and make it look as if it had
// died. The applications' output is kept after stopAll(), when they can write no more, and before
// home_, which holds the files, is destroyed.
ShellHarness::~ShellHarness() {
    reportDisplayOfFailedTest();
    stopAll();
    keepOutputOfFailedTest();
}

// Whether the X server of our own was still running when a test failed, and what it printed: an application
// that cannot reach its display says only that.
void ShellHarness::reportDisplayOfFailedTest() const {
    // Without display_ the tests run on a display given from outside, about which nothing is known
    // here.
    if (!display_ || !::testing::Test::HasFailure()) {
        return;
    }
    const bool running = display_->state() == QProcess::Running;
    std::cerr << "--- the X server " << environment_.value(QStringLiteral("DISPLAY")).toStdString()
              << (running ? " was running"
                          : " had ended with exit status " + std::to_string(display_->exitCode()))
              << "; what it printed ---\n"
              << display_->readAllStandardError().toStdString() << "--- end of its output ---\n";
}

void ShellHarness::keepOutputOfFailedTest() const {
    // Null when no test is running, for example while a whole suite is being torn down; there is
    // then no name to file the output under.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr || !::testing::Test::HasFailure()) {
        return;
    }
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (std::size_t index = 0; index < applications_.size(); ++index) {
        const Application& application = *applications_[index];
        // A parameterised test has slashes in its name, so the file may land in subfolders: suite
        // "Titles/Shell" with test "Shows/0" gives Titles/Shell.Shows/0-quillmere-1.log. That is
        // why the parent folder is created, not just screenshotFolder().
        const std::filesystem::path kept =
            screenshotFolder() / (name + "-quillmere-" + std::to_string(index + 1) + ".log");
        // This runs inside the destructor, where an exception would end the test program, so
        // errors in copying are dropped; the text printed below comes from the original file and
        // doesn't need the copy.
        std::error_code ignored;
        std::filesystem::create_directories(kept.parent_path(), ignored);
        std::filesystem::copy_file(application.outputFile(), kept,
                                   std::filesystem::copy_options::overwrite_existing, ignored);
        std::cerr << "--- what quillmere process " << index + 1 << " printed (kept in " << kept.string()
                  << ") ---\n"
                  << application.output() << "--- end of its output ---\n";
    }
}

// Clients go before the services they use: the applications, then the helpers from last to first
// so that the bus outlives the others, then the display. Processes that have already ended are
// skipped, so a second call is harmless.
void ShellHarness::stopAll() {
    for (const auto& application : applications_) {
        application->end();
    }
    for (auto helper = helpers_.rbegin(); helper != helpers_.rend(); ++helper) {
        stop(**helper);
    }
    if (display_) {
        stop(*display_);
    }
}

ShellHarness::Application& ShellHarness::start(const std::vector<std::string>& arguments) {
    // A copy, so that the preload reaches the application alone and not xdotool, python or the
    // other tools that run() starts with environment_.
    QProcessEnvironment environment = environment_;
    if (!std::string_view(QUILLMERE_WIDGET_PROBE).empty()) {
        QString preload = QStringLiteral(QUILLMERE_WIDGET_PROBE);
        if (!std::string_view(QUILLMERE_SANITIZER_RUNTIME).empty()) {
            // A sanitizer's runtime has to be the first library loaded, so it goes in front of the
            // probe; LD_PRELOAD takes a colon between the two.
            preload.prepend(QStringLiteral(QUILLMERE_SANITIZER_RUNTIME ":"));
        }
        environment.insert(QStringLiteral("LD_PRELOAD"), preload);
        environment.insert(QStringLiteral("QUILLMERE_WIDGET_PROBE"),
                           QString::fromStdString(probeSocket().string()));
    }
    // Numbered from 1 by order of start, the same number that keepOutputOfFailedTest() puts into
    // the kept file's name.
    const std::filesystem::path output =
        home_ / ("quillmere-" + std::to_string(applications_.size() + 1) + ".log");
    // Held by pointer so that the references handed out earlier stay valid when the vector grows.
    // When the constructor throws, nothing is added.
    applications_.push_back(std::make_unique<Application>(executable_, environment, arguments, output));
    return *applications_.back();
}

// Blocks for up to ten seconds and returns standard output only. The exit status isn't looked at:
// a tool that can't start gives an empty string, which the callers read as nothing found.
std::string ShellHarness::run(const QString& program, const QStringList& arguments) const {
    QProcess process;
    process.setProcessEnvironment(environment_);
    process.start(program, arguments);
    process.waitForFinished(10'000);
    return process.readAllStandardOutput().toStdString();
}

// xdotool takes the name as a regular expression, so the title is escaped and anchored: "Notes(2)"
// is searched as "^Notes\(2\)$" and doesn't match "Notes(2) - Draft". The answer is one window id
// a line.
std::vector<std::string> ShellHarness::windowsTitled(const std::string& title) const {
    const std::string found =
        run(QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
             QStringLiteral("^") + QRegularExpression::escape(QString::fromStdString(title)) +
                 QStringLiteral("$")});
    std::vector<std::string> windows;
    std::istringstream lines(found);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            windows.push_back(line);
        }
    }
    return windows;
}

// Looks before it checks the deadline, so there is at least one reading even with a limit of zero.
// The count must match exactly; 0 waits until the last such window is gone.
bool ShellHarness::waitForWindows(const std::string& title, std::size_t count,
                                  std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (windowsTitled(title).size() == count) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        QThread::msleep(100);
    }
}

// Focus is set first, and --sync waits until it has moved, because the key goes to whichever
// window has the focus. The key command names no window on purpose: xdotool then sends it as real
// input, whereas with a window it sends synthetic events that many toolkits ignore.
void ShellHarness::pressKeys(const std::string& window, const std::string& keys) const {
    run(QStringLiteral("xdotool"),
        {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromStdString(window)});
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromStdString(keys)});
}

void ShellHarness::click(const std::string& window, int x, int y) const {
    run(QStringLiteral("xdotool"),
        {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromStdString(window)});
    // With --window the coordinates count from the window's top left corner; the click chained
    // behind the move is button 1 at the place the pointer has reached.
    run(QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::fromStdString(window),
         QString::number(x), QString::number(y), QStringLiteral("click"), QStringLiteral("1")});
}

std::filesystem::path ShellHarness::screenshotFolder() {
    std::filesystem::path folder = QUILLMERE_SCREENSHOT_DIR;
    if (folder.empty()) {
        folder = std::filesystem::current_path();
    }
    return folder / "screenshots";
}

std::filesystem::path ShellHarness::screenshot(const std::string& name) const {
    const std::filesystem::path file = screenshotFolder() / (name + ".png");
    std::filesystem::create_directories(file.parent_path());
    // ImageMagick's import takes the format from the .png ending, and the root window stands for
    // the whole display. Its outcome isn't checked, so the returned path doesn't prove that the
    // file exists.
    run(QStringLiteral("import"),
        {QStringLiteral("-window"), QStringLiteral("root"), QString::fromStdString(file.string())});
    return file;
}

void ShellHarness::screenshotWindows(const std::string& name) const {
    const std::filesystem::path whole = screenshot(name);
    for (const ShownWindow& window : screen().windows) {
        std::string title;
        for (const char c : window.title.empty() ? window.className : window.title) {
            // Turns a title into a file name by replacing other characters, slashes among them,
            // with dashes: "Notes (2)" becomes "Notes--2-". The cast is needed because isalnum()
            // is undefined for negative values, which the bytes of UTF-8 text can be where char is
            // signed. A window without a title goes by its class name.
            title += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
        }
        const std::filesystem::path file =
            whole.parent_path() / (whole.stem().string() + "-" + title + ".png");
        // What the window shows, from the application itself: windows cover each other on a display
        // without a window manager. The screen's pixels when the probe can't say.
        if (!grabWindow(window.window, file)) {
            run(QStringLiteral("import"), {QStringLiteral("-window"), QString::fromStdString(window.window),
                                           QString::fromStdString(file.string())});
        }
    }
}

std::string ShellHarness::todaysLog() const {
    const QString day = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd"));
    // Under the XDG_DATA_HOME set by the constructor; the day in the name is UTC, so it can differ
    // from the local date.
    const std::filesystem::path file =
        home_ / "data" / "Quillmere" / "Logs" / ("quillmere-" + day.toStdString() + ".log");
    std::ifstream stream(file);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

} // namespace quillmere::testing
