#include "../BrowserRoundTrip.h"
#include "support/LoopbackService.h"
#include "support/ui/ShellHarness.h"

#include <QThread>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackService;
using testing::ShellHarness;
using testing::SignInPeer;

// Where the account pane's "Sign in with Apple" button is in the Settings window (below the menu bar, the
// tab bar and the Account box's text): the window and the pane have fixed sizes.
constexpr int signInButtonX = 129;
constexpr int signInButtonY = 148;
// The OK button of the account pane's notice, centred on the Settings window.
constexpr int noticeOKX = 415;
constexpr int noticeOKY = 328;

// The system browser as the desktop starts it: it loads the sign-in page, here the loopback service standing
// in for Apple's host, and follows the page's redirect to the application's scheme by starting the
// application with the callback address, as the desktop's scheme handler does.
void writeFakeBrowser(const std::filesystem::path& file, std::uint16_t port) {
    std::ofstream script(file);
    script << "#!/usr/bin/env python3\n"
              "import http.client, os, sys, urllib.parse\n"
              "page = urllib.parse.urlsplit(sys.argv[1])\n"
              "connection = http.client.HTTPConnection('127.0.0.1', "
           << port
           << ", timeout=10)\n"
              "connection.request('GET', page.path + '?' + page.query)\n"
              "location = connection.getresponse().getheader('Location')\n"
              "os.execv('"
           << QUILLMERE_TEST_EXECUTABLE << "', ['quillmere', location])\n";
    script.close();
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

bool waitForLog(const ShellHarness& shell, std::string_view text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (shell.todaysLog().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QThread::msleep(100);
    }
    return true;
}

TEST(SignInGui, AClickOnSignInEndsSignedInThroughTheBrowserAndASecondStart) {
    if (const std::string missing = ShellHarness::missingTools(); !missing.empty()) {
        GTEST_SKIP() << "missing " << missing;
    }
    LoopbackService service;
    SignInPeer peer(service);
    // Only the tests' build of the application takes the service address from the environment.
    ShellHarness shell({.executable = QUILLMERE_TEST_EXECUTABLE});
    const std::filesystem::path bin = shell.home() / "bin";
    std::filesystem::create_directories(bin);
    writeFakeBrowser(bin / "xdg-open", service.port());
    shell.setEnvironment(QStringLiteral("PATH"), QString::fromStdString(bin.string()) + QStringLiteral(":") +
                                                     shell.environment().value(QStringLiteral("PATH")));
    shell.setEnvironment(QStringLiteral("QUILLMERE_SERVICE_URL"), QString::fromStdString(service.baseURL()));

    auto& app = shell.start();
    ASSERT_TRUE(shell.waitForWindows("Quillmere", 1)) << app.output();
    shell.pressKeys(shell.windowsTitled("Quillmere").front(), "ctrl+comma");
    ASSERT_TRUE(shell.waitForWindows("Settings", 1));
    const std::string settings = shell.windowsTitled("Settings").front();
    shell.pressKeys(settings, "ctrl+Tab");
    shell.pressKeys(settings, "ctrl+Tab");
    QThread::msleep(500);
    shell.screenshot("sign-in-account-tab-before");
    shell.click(settings, signInButtonX, signInButtonY);

    ASSERT_TRUE(waitForLog(shell, "Signed in: account", 60s)) << shell.todaysLog();
    // This home has no keyring: the pane says the sign-in is not kept; OK closes the notice.
    QThread::msleep(1000);
    shell.screenshot("sign-in-account-tab-notice");
    shell.click(settings, noticeOKX, noticeOKY);
    QThread::msleep(500);
    shell.screenshot("sign-in-account-tab");

    const std::string log = shell.todaysLog();
    EXPECT_NE(log.find("Web Apple sign-in returned"), std::string::npos) << log;
    for (const std::string& secret : peer.secrets()) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(log.find(secret), std::string::npos) << "a sign-in secret reached the log";
    }
    EXPECT_EQ(log.find("com.orvik.quillmere.auth://"), std::string::npos)
        << "the callback address was logged";
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(20s), 0);
}

} // namespace
} // namespace quillmere
