#pragma once

#include "support/TemporaryDirectory.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

// Runs the real `quillmere` executable the way a person would, on an X display, with a home of its own:
// temporary HOME and XDG folders, user defaults seeded with file logging on, no tray. Finds its windows by
// title, presses keys in them, sends signals, and saves screenshots of the screen for people to look at.
// The display is $DISPLAY when set (under xvfb-run), else an Xvfb the harness starts and stops.
//
//     ShellHarness shell;
//     auto& app = shell.start();
//     ASSERT_TRUE(shell.waitForWindows("Quillmere", 1));
//     shell.screenshot("shell-first-window");
//     app.signal(SIGTERM);
//     EXPECT_EQ(app.waitForExit(5s), 0);
class ShellHarness {
public:
    class Application {
    public:
        explicit Application(const QProcessEnvironment& environment,
                             const std::vector<std::string>& arguments);
        ~Application();
        // The exit status, or none when it is still running after `limit`.
        std::optional<int> waitForExit(std::chrono::milliseconds limit);
        void signal(int signalNumber);
        qint64 pid() const { return process_.processId(); }
        // What it printed, both streams (after it ended).
        std::string output();

    private:
        QProcess process_;
    };

    // A test that needs the tools (Xvfb, xdotool, import) calls GTEST_SKIP when this is not empty.
    static std::string missingTools();

    ShellHarness();
    ~ShellHarness();
    ShellHarness(const ShellHarness&) = delete;
    ShellHarness& operator=(const ShellHarness&) = delete;

    // Starts one more process of the application with these arguments; it lives until the harness ends.
    Application& start(const std::vector<std::string>& arguments = {});

    // The visible windows with exactly this title.
    std::vector<std::string> windowsTitled(const std::string& title) const;
    // Waits until exactly `count` such windows are visible.
    bool waitForWindows(const std::string& title, std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Gives the window the keyboard focus and types the key combination ("ctrl+q").
    void pressKeys(const std::string& window, const std::string& keys) const;
    // Saves the whole screen as <build folder>/screenshots/<name>.png and returns the path.
    std::filesystem::path screenshot(const std::string& name) const;

    const std::filesystem::path& home() const { return home_.path(); }
    // Today's log file of the application (UTC day), empty when there is none.
    std::string todaysLog() const;
    QProcessEnvironment environment() const { return environment_; }

private:
    std::string run(const QString& program, const QStringList& arguments) const;

    TemporaryDirectory home_{"quillmere-shell-"};
    std::unique_ptr<QProcess> display_;
    QProcessEnvironment environment_;
    std::vector<std::unique_ptr<Application>> applications_;
};

} // namespace quillmere::testing
