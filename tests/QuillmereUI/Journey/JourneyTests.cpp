#include "support/ui/ShellHarness.h"

#include <QDateTime>
#include <QStandardPaths>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::ShellHarness;
namespace fs = std::filesystem;

// Limits that only catch a hang: the machine may be a loaded 2-core one. The quit path's own time cap is
// tested with a fake clock; here the time taken is printed for people to read.
constexpr auto hangLimit = 30s;

bool isConnectionWindow(const ShellHarness::ShownWindow& window) {
    return window.objectName.starts_with("connection-window") ||
           window.className.find("ConnectionWindow") != std::string::npos;
}

std::size_t connectionWindows(const ShellHarness::Screen& screen) {
    return static_cast<std::size_t>(std::ranges::count_if(screen.windows, isConnectionWindow));
}

fs::perms permissionsOf(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::all;
}

std::string today() {
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}

class Journey : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing = ShellHarness::missingTools();
        for (const char* program : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon", "python3"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
                missing += std::string(missing.empty() ? "" : ", ") + program;
            }
        }
        if (!missing.empty()) {
            GTEST_SKIP() << "missing " << missing;
        }
        shell_.emplace(ShellHarness::Options{.desktopSession = true});
    }

    ShellHarness& shell() { return *shell_; }

    // Every window after a step, for people to look at: build/screenshots/journey/NN-step*.png.
    void picture(const std::string& step) { shell().screenshotWindows("journey/" + step); }

    ShellHarness::Screen waitForConnectionWindows(std::size_t count) {
        return shell().waitForScreen(
            [count](const ShellHarness::Screen& screen) { return connectionWindows(screen) == count; });
    }

private:
    std::optional<ShellHarness> shell_;
};

TEST_F(Journey, ANewUserFromFirstLaunchToShutdown) {
    const fs::path home = shell().home();
    const fs::path dataFolder = home / "data" / "Quillmere";

    // 1. First launch: one connection window; the data folder, the defaults and today's log are private.
    auto& application = shell().start();
    {
        SCOPED_TRACE("1. first launch");
        const ShellHarness::Screen screen = waitForConnectionWindows(1);
        ASSERT_EQ(connectionWindows(screen), 1u) << screen.text() << application.output();
        picture("01-first-launch");
        EXPECT_EQ(permissionsOf(dataFolder), fs::perms::owner_all);
        EXPECT_EQ(permissionsOf(dataFolder / "Logs"), fs::perms::owner_all);
        const fs::path log = dataFolder / "Logs" / ("quillmere-" + today() + ".log");
        EXPECT_EQ(permissionsOf(log), fs::perms::owner_read | fs::perms::owner_write);
        const fs::path defaults = home / "config" / "Quillmere" / "defaults.json";
        EXPECT_EQ(permissionsOf(defaults), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(permissionsOf(defaults.parent_path()), fs::perms::owner_all);
    }

    // 9. A second start hands over to the running process and exits; no second window appears.
    {
        SCOPED_TRACE("9. second start");
        auto& second = shell().start();
        EXPECT_EQ(second.waitForExit(hangLimit), 0) << second.output();
        const ShellHarness::Screen screen = shell().waitForScreen([](const ShellHarness::Screen& screen) {
            return screen.windows.size() == 1 && screen.windows.front().active;
        });
        ASSERT_EQ(screen.windows.size(), 1u) << screen.text();
        EXPECT_TRUE(isConnectionWindow(screen.windows.front())) << screen.text();
        EXPECT_TRUE(screen.windows.front().active) << "the running process did not raise its window";
        picture("09-second-start");
    }

    // 11. SIGTERM ends the process through the quit path, which says so in the day's log.
    {
        SCOPED_TRACE("11. SIGTERM");
        const auto sent = std::chrono::steady_clock::now();
        application.signal(SIGTERM);
        EXPECT_EQ(application.waitForExit(hangLimit), 0) << application.output();
        RecordProperty("sigterm_exit_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - sent)
                                            .count()));
        EXPECT_NE(shell().todaysLog().find("Application shutdown complete"), std::string::npos)
            << shell().todaysLog();
    }
}

} // namespace
} // namespace quillmere
