/*
 * Runs the built application as real processes and checks how they start, hand over and end. The
 * ShellGui tests go through ShellHarness, which starts processes, finds windows by title, sends
 * keys and reads the day's log. The last test starts the executable itself, in an environment
 * without a display.
 */
#include "support/ui/ShellHarness.h"

#include <QProcess>
#include <csignal>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::ShellHarness;

// Generous limits: the machine may be loaded; the quit path's own limit is tested with a fake clock.
constexpr auto exitLimit = 20s;

class ShellGui : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so a machine without the tools reports a
    // skip instead of a failure.
    void SetUp() override {
        if (const std::string missing = ShellHarness::missingTools(); !missing.empty()) {
            GTEST_SKIP() << "missing " << missing;
        }
    }
};

TEST_F(ShellGui, OneWindowAtStartASecondStartHandsOverAndSIGTERMEndsInOrder) {
    ShellHarness shell;
    auto& first = shell.start();
    ASSERT_TRUE(shell.waitForWindows("Quillmere", 1)) << first.output();
    shell.screenshot("shell-first-window");

    auto& second = shell.start();
    EXPECT_EQ(second.waitForExit(exitLimit), 0) << second.output();
    // The running process raised its window rather than open another.
    EXPECT_FALSE(shell.waitForWindows("Quillmere", 2, 2s));
    // Absence shows only over time, so the wait above has to run its full two seconds before the
    // windows are counted.
    EXPECT_EQ(shell.windowsTitled("Quillmere").size(), 1u);

    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(exitLimit), 0);
    // An exit code of 0 alone would not show that the shut-down ran to its end; the log line does.
    EXPECT_NE(shell.todaysLog().find("Application shutdown complete"), std::string::npos)
        << shell.todaysLog();

    // The lock and the socket are free again: the next start runs.
    auto& third = shell.start();
    EXPECT_TRUE(shell.waitForWindows("Quillmere", 1)) << third.output();
}

TEST_F(ShellGui, CtrlQQuits) {
    ShellHarness shell;
    auto& application = shell.start();
    ASSERT_TRUE(shell.waitForWindows("Quillmere", 1)) << application.output();
    shell.pressKeys(shell.windowsTitled("Quillmere").at(0), "ctrl+q");
    EXPECT_EQ(application.waitForExit(exitLimit), 0) << application.output();
}

// Uses no fixture, so it runs even where the harness tools are not installed. QT_QPA_PLATFORM is
// removed too, as it could select a platform that needs no display.
TEST(ShellStart, WithoutAGraphicalSessionItSaysSoInOneLine) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(QString::fromLatin1(name));
    }
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(QUILLMERE_EXECUTABLE), {});
    ASSERT_TRUE(process.waitForFinished(30'000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_EQ(process.readAllStandardError().toStdString(),
              "Quillmere needs a graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set.\n");
    EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
}

} // namespace
} // namespace quillmere
