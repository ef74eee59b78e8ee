#pragma once

#include "support/TemporaryDirectory.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

// Runs the real `quillmere` executable the way a person would, on an X display, with a home of its own:
// temporary HOME and XDG folders, user defaults seeded with file logging on, no tray. Finds its windows by
// title, reads what they show through their accessible names and texts, clicks and types in them with real
// input events (xdotool), sends signals, and saves screenshots for people to look at. The display is $DISPLAY
// when set (under xvfb-run), else an Xvfb the harness starts and stops. With `Options::desktopSession` it
// runs on a session bus of its own with an unlocked gnome-keyring and a notification server that records what
// it is sent; without, it has no session bus at all. When the test fails, what each application process
// printed is shown and kept beside the screenshots (<build folder>/screenshots/<test>-quillmere-<n>.log).
//
//     ShellHarness shell;
//     auto& app = shell.start();
//     ASSERT_TRUE(shell.waitForWindows("Quillmere", 1));
//     shell.screenshot("shell-first-window");
//     app.signal(SIGTERM);
//     EXPECT_EQ(app.waitForExit(5s), 0);
class ShellHarness {
public:
    struct Options {
        bool desktopSession = false;
        // The program to run; empty for the shipped `quillmere`.
        std::string executable;
    };

    // One accessible element of a window, as an assistive tool reads it; the rectangle is on the screen.
    struct Element {
        int depth = 0;
        std::string role; // "button", "text", "edit", "cell", "checkbox", "tab", … (see the widget probe)
        std::string name;
        std::string value;
        std::string description;
        std::string objectName;
        std::string className;
        QRect rect;
        bool enabled = true;
        bool focused = false;
        bool checked = false;
        bool selected = false;
    };

    // A visible top-level window of the application and its elements in tree order.
    struct ShownWindow {
        std::string title;
        std::string objectName;
        std::string className;
        std::string window; // the X window id, for xdotool and import
        QRect frame;
        bool active = false;
        bool modal = false;
        std::vector<Element> elements;

        const Element* find(const std::function<bool(const Element&)>& matches) const;
        const Element* named(const std::string& objectName) const;
        // Every name, value and description shown, one a line: for messages and text searches.
        std::string text() const;
    };

    struct Screen {
        std::vector<ShownWindow> windows;

        const ShownWindow* titled(const std::string& title) const;
        const ShownWindow* withClass(const std::string& className) const;
        const Element* find(const std::function<bool(const Element&)>& matches) const;
        const Element* named(const std::string& objectName) const;
        std::string text() const;
    };

    struct Notification {
        std::string appName;
        std::string summary;
        std::string body;
    };

    // An item of the session's keyring: what an application stored there.
    struct KeyringItem {
        std::string label;
        std::map<std::string, std::string> attributes;
        std::string secret;
    };

    // One process of the application. What it prints, both streams, goes to `outputFile` as it comes, so a
    // chatty process never blocks on a full pipe and its output is there whether or not it still runs.
    class Application {
    public:
        Application(const QString& program, const QProcessEnvironment& environment,
                    const std::vector<std::string>& arguments, std::filesystem::path outputFile);
        ~Application();
        // The exit status, or none when it is still running after `limit`.
        std::optional<int> waitForExit(std::chrono::milliseconds limit);
        void signal(int signalNumber);
        // Kills it when it still runs.
        void end();
        qint64 pid() const { return process_.processId(); }
        // What it has printed so far, both streams.
        std::string output() const;
        const std::filesystem::path& outputFile() const { return outputFile_; }

    private:
        const std::filesystem::path outputFile_;
        QProcess process_;
    };

    // A test that needs the tools (Xvfb, xdotool, import) calls GTEST_SKIP when this is not empty.
    static std::string missingTools();

    ShellHarness();
    explicit ShellHarness(Options options);
    ~ShellHarness();
    ShellHarness(const ShellHarness&) = delete;
    ShellHarness& operator=(const ShellHarness&) = delete;

    // Starts one more process of the application with these arguments; it lives until the harness ends.
    Application& start(const std::vector<std::string>& arguments = {});
    // Sets a variable of the environment of the processes started from now on.
    void setEnvironment(const QString& name, const QString& value) { environment_.insert(name, value); }

    // The visible windows with exactly this title.
    std::vector<std::string> windowsTitled(const std::string& title) const;
    // Waits until exactly `count` such windows are visible.
    bool waitForWindows(const std::string& title, std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Gives the window the keyboard focus and types the key combination ("ctrl+q").
    void pressKeys(const std::string& window, const std::string& keys) const;
    // Gives the window the keyboard focus and clicks at (x, y) within it.
    void click(const std::string& window, int x, int y) const;
    // Saves the whole screen as <build folder>/screenshots/<name>.png and returns the path.
    std::filesystem::path screenshot(const std::string& name) const;
    // The whole screen as <name>.png and each of the application's windows as <name>-<title>.png.
    void screenshotWindows(const std::string& name) const;
    // Saves what the application's window shows (all of it, covered or not) as a PNG; false when the
    // application does not answer.
    bool grabWindow(const std::string& window, const std::filesystem::path& file) const;

    // What the newest application process shows now (empty while it does not answer).
    Screen screen() const;
    // Reads the screen until `condition` holds for it; the last reading either way.
    Screen waitForScreen(const std::function<bool(const Screen&)>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // Moves the pointer to the element's centre and clicks there (raising its window first), holding the
    // modifier keys given ("ctrl", "shift") during the click; button 3 is the context click.
    void click(const ShownWindow& window, const Element& element, int count = 1,
               const std::string& modifiers = {}, int button = 1) const;
    // Types text into whatever has the keyboard focus.
    void type(const std::string& text) const;
    // Presses a key combination in whatever has the keyboard focus ("Return", "ctrl+a").
    void pressKeys(const std::string& keys) const;

    // Every notification the session's notification server was sent (desktopSession only).
    std::vector<Notification> notifications() const;
    // Every item of the session's keyring (desktopSession only).
    std::vector<KeyringItem> keyringItems() const;

    const std::filesystem::path& home() const { return home_.path(); }
    // Today's log file of the application (UTC day), empty when there is none.
    std::string todaysLog() const;
    QProcessEnvironment environment() const { return environment_; }

private:
    std::string run(const QString& program, const QStringList& arguments) const;
    void startDesktopSession();
    void stopAll();
    std::unique_ptr<QProcess> startHelper(const QString& program, const QStringList& arguments) const;
    bool waitForBusName(const std::string& name) const;
    std::filesystem::path probeSocket() const { return home_.path() / "runtime" / "widget-probe"; }
    std::filesystem::path notificationRecord() const { return home_.path() / "notifications.jsonl"; }
    static std::filesystem::path screenshotFolder();
    // A failed test keeps what each application process printed beside the screenshots, and shows it.
    void keepOutputOfFailedTest() const;
    void reportDisplayOfFailedTest() const;

    TemporaryDirectory home_{"quillmere-shell-"};
    std::unique_ptr<QProcess> display_;
    // Stopped in the reverse order of their start, after the applications.
    std::vector<std::unique_ptr<QProcess>> helpers_;
    QProcessEnvironment environment_;
    QString executable_;
    std::vector<std::unique_ptr<Application>> applications_;
};

} // namespace quillmere::testing
