#include "ShellHarness.h"

#include "QuillmereCore/UserDefaults.h"
#include "QuillmereLogging/FileLogWriter.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef QUILLMERE_EXECUTABLE
#define QUILLMERE_EXECUTABLE ""
#endif
#ifndef QUILLMERE_SCREENSHOT_DIR
#define QUILLMERE_SCREENSHOT_DIR ""
#endif

namespace quillmere::testing {

namespace {

using Clock = std::chrono::steady_clock;

bool has(const char* program) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

} // namespace

ShellHarness::Application::Application(const QProcessEnvironment& environment,
                                       const std::vector<std::string>& arguments) {
    QStringList list;
    for (const std::string& argument : arguments) {
        list << QString::fromStdString(argument);
    }
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral(QUILLMERE_EXECUTABLE), list);
    if (!process_.waitForStarted(10'000)) {
        throw std::runtime_error("quillmere did not start: " + process_.errorString().toStdString());
    }
}

ShellHarness::Application::~Application() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5'000);
    }
}

std::optional<int> ShellHarness::Application::waitForExit(std::chrono::milliseconds limit) {
    if (process_.state() != QProcess::NotRunning &&
        !process_.waitForFinished(static_cast<int>(limit.count()))) {
        return std::nullopt;
    }
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

void ShellHarness::Application::signal(int signalNumber) {
    if (process_.processId() > 0) {
        ::kill(static_cast<pid_t>(process_.processId()), signalNumber);
    }
}

std::string ShellHarness::Application::output() {
    return process_.readAll().toStdString();
}

std::string ShellHarness::missingTools() {
    std::string missing;
    for (const char* program : {"xdotool", "import"}) {
        if (!has(program)) {
            missing += std::string(missing.empty() ? "" : ", ") + program;
        }
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY") && !has("Xvfb")) {
        missing += std::string(missing.empty() ? "" : ", ") + "Xvfb";
    }
    return missing;
}

ShellHarness::ShellHarness() {
    environment_ = QProcessEnvironment::systemEnvironment();
    QString display = environment_.value(QStringLiteral("DISPLAY"));
    if (display.isEmpty()) {
        // An X server of our own; it writes the display number it chose once it accepts connections.
        display_ = std::make_unique<QProcess>();
        display_->start(QStringLiteral("Xvfb"),
                        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                         QStringLiteral("0"), QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp")});
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!display_->canReadLine() && Clock::now() < deadline) {
            display_->waitForReadyRead(200);
        }
        display = QStringLiteral(":") + QString::fromUtf8(display_->readLine()).trimmed();
        if (display == QStringLiteral(":")) {
            throw std::runtime_error("Xvfb did not start");
        }
    }
    const QString home = QString::fromStdString(home_.path().string());
    const std::filesystem::path runtime = home_ / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    environment_.insert(QStringLiteral("DISPLAY"), display);
    environment_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment_.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment_.insert(QStringLiteral("HOME"), home);
    environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment_.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment_.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    environment_.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.string()));
    // No keyring, no session bus of the tester's: the application must cope without them.
    environment_.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

    const std::filesystem::path defaultsFile = home_ / "config" / "Quillmere" / "defaults.json";
    std::filesystem::create_directories(defaultsFile.parent_path());
    FileUserDefaults defaults(defaultsFile);
    defaults.set(std::string(FileLogWriter::enabledKey), true);
}

ShellHarness::~ShellHarness() {
    applications_.clear();
    if (display_) {
        display_->terminate();
        if (!display_->waitForFinished(5'000)) {
            display_->kill();
            display_->waitForFinished(5'000);
        }
    }
}

ShellHarness::Application& ShellHarness::start(const std::vector<std::string>& arguments) {
    applications_.push_back(std::make_unique<Application>(environment_, arguments));
    return *applications_.back();
}

std::string ShellHarness::run(const QString& program, const QStringList& arguments) const {
    QProcess process;
    process.setProcessEnvironment(environment_);
    process.start(program, arguments);
    process.waitForFinished(10'000);
    return process.readAllStandardOutput().toStdString();
}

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

void ShellHarness::pressKeys(const std::string& window, const std::string& keys) const {
    run(QStringLiteral("xdotool"),
        {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromStdString(window)});
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromStdString(keys)});
}

std::filesystem::path ShellHarness::screenshot(const std::string& name) const {
    std::filesystem::path folder = QUILLMERE_SCREENSHOT_DIR;
    if (folder.empty()) {
        folder = std::filesystem::current_path();
    }
    folder /= "screenshots";
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / (name + ".png");
    run(QStringLiteral("import"),
        {QStringLiteral("-window"), QStringLiteral("root"), QString::fromStdString(file.string())});
    return file;
}

std::string ShellHarness::todaysLog() const {
    const QString day = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd"));
    const std::filesystem::path file =
        home_ / "data" / "Quillmere" / "Logs" / ("quillmere-" + day.toStdString() + ".log");
    std::ifstream stream(file);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

} // namespace quillmere::testing
