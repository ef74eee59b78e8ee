#include "QuillmereCore/Json.h"
#include "support/ServedFileReadGate.h"
#include "support/TestServers.h"
#include "support/ui/ShellHarness.h"

#include <QDateTime>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::ServedFile;
using testing::ServedFileReadGate;
using testing::ServedScratchFolder;
using testing::ShellHarness;
using testing::TestServer;
using testing::TestServers;
namespace fs = std::filesystem;
using Screen = ShellHarness::Screen;
using ShownWindow = ShellHarness::ShownWindow;
using Element = ShellHarness::Element;
using Strings = std::vector<std::string>;

// Limits that only catch a hang: the machine may be a loaded 2-core one. The quit path's own time cap is
// tested with a fake clock; here the time taken is printed for people to read.
constexpr auto hangLimit = 30s;
// A download of the 100 MiB file may take a while on such a machine.
constexpr auto downloadLimit = 180s;
constexpr std::uint64_t MiB = 1024 * 1024;
// Where the server holds its reads of the big file, so that its download is known to be under way.
constexpr std::uint64_t holdAt = 16 * MiB;

bool isConnectionWindow(const ShownWindow& window) {
    return window.objectName.starts_with("connection-window") ||
           window.className.find("ConnectionWindow") != std::string::npos;
}

std::size_t connectionWindows(const Screen& screen) {
    return static_cast<std::size_t>(std::ranges::count_if(screen.windows, isConnectionWindow));
}

fs::perms permissionsOf(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::all;
}

std::string today() {
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}

std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

bool sameBytes(const fs::path& one, const fs::path& other) {
    std::ifstream a(one, std::ios::binary);
    std::ifstream b(other, std::ios::binary);
    if (!a || !b || fs::file_size(one) != fs::file_size(other)) {
        return false;
    }
    std::string left(MiB, '\0');
    std::string right(MiB, '\0');
    while (a && b) {
        a.read(left.data(), static_cast<std::streamsize>(left.size()));
        b.read(right.data(), static_cast<std::streamsize>(right.size()));
        if (a.gcount() != b.gcount() || left.compare(0, a.gcount(), right, 0, b.gcount()) != 0) {
            return false;
        }
    }
    return true;
}

// Every file below `folder`, by its path relative to it, with its contents; folders as "/".
std::map<std::string, std::string> treeOf(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(folder)) {
        const std::string relative = fs::relative(item.path(), folder).string();
        tree[relative] = item.is_directory() ? std::string("/") : readFile(item.path());
    }
    return tree;
}

Strings namesIn(const fs::path& folder) {
    Strings names;
    for (const fs::directory_entry& item : fs::directory_iterator(folder)) {
        names.push_back(item.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

// Files under `folder` whose bytes contain `secret`.
Strings filesHolding(const fs::path& folder, const std::string& secret) {
    Strings found;
    for (const fs::directory_entry& item :
         fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
        if (item.is_regular_file() && readFile(item.path()).find(secret) != std::string::npos) {
            found.push_back(item.path().string());
        }
    }
    return found;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// What a ZIP archive holds: its entries' names, and whether any of them contains `secret`.
struct ZipListing {
    Strings names;
    bool holdsSecret = false;
};

ZipListing listZip(const fs::path& archive, const std::string& secret) {
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys, zipfile\n"
                                 "z = zipfile.ZipFile(sys.argv[1])\n"
                                 "secret = sys.argv[2].encode()\n"
                                 "for name in z.namelist(): print(name)\n"
                                 "print('holds-secret' if any(secret in z.read(n) for n in z.namelist()) "
                                 "else 'clean')\n"),
                  QString::fromStdString(archive.string()), QString::fromStdString(secret)});
    python.waitForFinished(30'000);
    ZipListing listing;
    std::istringstream lines(python.readAllStandardOutput().toStdString());
    for (std::string line; std::getline(lines, line);) {
        if (line == "holds-secret") {
            listing.holdsSecret = true;
        } else if (line != "clean") {
            listing.names.push_back(line);
        }
    }
    return listing;
}

// The names of the accessible children of the element with this object name (the rows of a list, the cells
// of a table), in order.
Strings childrenOf(const ShownWindow& window, const std::string& objectName, const std::string& role) {
    Strings names;
    for (auto element = window.elements.begin(); element != window.elements.end(); ++element) {
        if (element->objectName != objectName) {
            continue;
        }
        for (auto child = element + 1; child != window.elements.end() && child->depth > element->depth;
             ++child) {
            if (child->depth == element->depth + 1 && child->role == role) {
                names.push_back(child->name);
            }
        }
        break;
    }
    return names;
}

// The first cell of each row of the window's remote table: "name, Folder" or "name, File".
Strings listedNames(const ShownWindow& window) {
    Strings names;
    for (const std::string& cell : childrenOf(window, "remote-table", "cell")) {
        if (cell.ends_with(", Folder") || cell.ends_with(", File") || cell.ends_with(", Alias")) {
            names.push_back(cell);
        }
    }
    return names;
}

// The transfer rows shown in the window's pane: "name, status".
Strings transferRows(const ShownWindow& window) {
    return childrenOf(window, "transfer-list", "listitem");
}

std::string valueOf(const ShownWindow& window, const std::string& objectName) {
    const Element* element = window.named(objectName);
    return element == nullptr ? std::string() : element->value.empty() ? element->name : element->value;
}

using WindowTest = std::function<bool(const ShownWindow&)>;
using ElementTest = std::function<bool(const Element&)>;

WindowTest withObjectName(std::string name) {
    return [name = std::move(name)](const ShownWindow& window) {
        return window.objectName == name;
    };
}

WindowTest titledStarting(std::string prefix) {
    return [prefix = std::move(prefix)](const ShownWindow& window) {
        return window.title.starts_with(prefix);
    };
}

ElementTest named(std::string objectName) {
    return [name = std::move(objectName)](const Element& element) {
        return element.objectName == name;
    };
}

ElementTest called(std::string role, std::string name) {
    return [role = std::move(role), name = std::move(name)](const Element& element) {
        return element.role == role && element.name == name;
    };
}

const ShownWindow* windowWhere(const Screen& screen, const WindowTest& test) {
    for (const ShownWindow& window : screen.windows) {
        if (test(window)) {
            return &window;
        }
    }
    return nullptr;
}

// A copy of the window, or an empty one (no elements, no X window) when it is not on the screen.
ShownWindow windowOf(const Screen& screen, const WindowTest& test) {
    const ShownWindow* window = windowWhere(screen, test);
    return window != nullptr ? *window : ShownWindow{};
}

// An element on the screen and the window it is in.
struct Found {
    const ShownWindow* window = nullptr;
    const Element* element = nullptr;
};

Found locate(const Screen& screen, const WindowTest& inWindow, const ElementTest& test) {
    for (const ShownWindow& window : screen.windows) {
        if (!inWindow(window)) {
            continue;
        }
        if (const Element* element = window.find(test)) {
            return {&window, element};
        }
    }
    return {};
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
        shell_.emplace(ShellHarness::Options{.desktopSession = true, .executable = {}});
    }

    ShellHarness& shell() { return *shell_; }

    // Every window after a step, for people to look at: build/screenshots/journey/NN-step*.png.
    void picture(const std::string& step) { shell().screenshotWindows("journey/" + step); }

    Screen until(const std::function<bool(const Screen&)>& condition,
                 std::chrono::milliseconds limit = hangLimit) {
        return shell().waitForScreen(condition, limit);
    }

    Screen waitForConnectionWindows(std::size_t count) {
        return until([count](const Screen& screen) { return connectionWindows(screen) == count; });
    }

    // Waits for an enabled element and clicks it; false (the screen in the failure) when none showed.
    bool click(const WindowTest& inWindow, const ElementTest& test, int count = 1,
               const std::string& modifiers = {}) {
        const Screen screen = until([&](const Screen& now) {
            const Found found = locate(now, inWindow, test);
            return found.element != nullptr && found.element->enabled;
        });
        const Found found = locate(screen, inWindow, test);
        if (found.element == nullptr || !found.element->enabled) {
            ADD_FAILURE() << "nothing to click; the screen:\n" << screen.text();
            return false;
        }
        shell().click(*found.window, *found.element, count, modifiers);
        return true;
    }

    // Clicks into a text field, selects what it holds and types over it.
    bool fill(const WindowTest& inWindow, const std::string& objectName, const std::string& text) {
        if (!click(inWindow, named(objectName))) {
            return false;
        }
        shell().pressKeys("ctrl+a");
        shell().type(text);
        return true;
    }

    // Chooses an item of a combo box from its popup list.
    bool choose(const WindowTest& inWindow, const std::string& objectName, const std::string& item) {
        return click(inWindow, named(objectName)) &&
               click(
                   [](const ShownWindow& window) {
                       return window.className.find("ComboBox") != std::string::npos;
                   },
                   called("listitem", item));
    }

    // Opens a folder of the window's listing by double-clicking it and waits for its contents.
    bool openFolder(const WindowTest& inWindow, const std::string& name, const std::string& expectedPath) {
        if (!click(inWindow, called("cell", name + ", Folder"), 2)) {
            return false;
        }
        const Screen screen = until([&](const Screen& now) {
            const ShownWindow* window = windowWhere(now, inWindow);
            return window != nullptr && valueOf(*window, "remote-path") == expectedPath &&
                   window->named("remote-loading") == nullptr;
        });
        const ShownWindow* window = windowWhere(screen, inWindow);
        EXPECT_TRUE(window != nullptr && valueOf(*window, "remote-path") == expectedPath) << screen.text();
        return window != nullptr && valueOf(*window, "remote-path") == expectedPath;
    }

    // Types the folder's path into the window's path field and waits for its listing of `count` items.
    bool goTo(const WindowTest& inWindow, const std::string& path, std::size_t count) {
        if (!fill(inWindow, "remote-path", path)) {
            return false;
        }
        shell().pressKeys("Return");
        const auto listed = [&](const Screen& now) {
            const ShownWindow* window = windowWhere(now, inWindow);
            return window != nullptr && valueOf(*window, "remote-path") == path &&
                   listedNames(*window).size() == count;
        };
        const Screen screen = until(listed);
        EXPECT_TRUE(listed(screen)) << screen.text();
        return listed(screen);
    }

    // In the open folder panel: types the folder's path and presses Return.
    bool chooseFolderByPath(const fs::path& folder) {
        const WindowTest panel = titledStarting("Download to Folder");
        if (!fill(panel, "fileNameEdit", folder.string())) {
            return false;
        }
        shell().pressKeys("Return");
        return panelGone();
    }

    // In the open folder panel: makes a new folder with its Create New Folder button and downloads there.
    bool chooseNewFolder(const std::string& name) {
        const WindowTest panel = titledStarting("Download to Folder");
        if (!click(panel, named("newFolderButton"))) {
            return false;
        }
        // The new folder's name is being edited.
        until(
            [&](const Screen& now) { return locate(now, panel, called("treeitem", "New Folder")).element; });
        shell().pressKeys("ctrl+a");
        shell().type(name);
        shell().pressKeys("Return");
        const Screen screen = until([&](const Screen& now) {
            const Found found = locate(now, panel, called("treeitem", name));
            return found.element != nullptr && found.element->selected;
        });
        if (!locate(screen, panel, called("treeitem", name)).element) {
            ADD_FAILURE() << "no new folder " << name << ":\n" << screen.text();
            return false;
        }
        return click(panel, called("button", "Download Here")) && panelGone();
    }

    bool panelGone() {
        const Screen screen = until([](const Screen& now) {
            return windowWhere(now, titledStarting("Download to Folder")) == nullptr;
        });
        const bool gone = windowWhere(screen, titledStarting("Download to Folder")) == nullptr;
        EXPECT_TRUE(gone) << screen.text();
        return gone;
    }

    // Waits until the window's transfer pane shows exactly these many rows, all with this status.
    Screen waitForRows(const WindowTest& inWindow, std::size_t count, const std::string& status,
                       std::chrono::milliseconds limit = downloadLimit) {
        return until(
            [&](const Screen& now) {
                const ShownWindow* window = windowWhere(now, inWindow);
                if (window == nullptr) {
                    return false;
                }
                const Strings rows = transferRows(*window);
                return rows.size() == count && std::ranges::all_of(rows, [&](const std::string& row) {
                           return row.ends_with(", " + status);
                       });
            },
            limit);
    }

    // Clear Finished until the pane is empty: a row may show its completion a moment after the set's
    // notification, and a click clears only what is shown completed.
    bool clearFinished(const WindowTest& inWindow) {
        const auto deadline = std::chrono::steady_clock::now() + hangLimit;
        Screen screen;
        do {
            if (!click(inWindow, named("transfers-clear-finished"))) {
                return false;
            }
            screen =
                until([&](const Screen& now) { return transferRows(windowOf(now, inWindow)).empty(); }, 5s);
            if (transferRows(windowOf(screen, inWindow)).empty()) {
                return true;
            }
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "rows left after Clear Finished:\n" << screen.text();
        return false;
    }

    std::string log() { return shell().todaysLog(); }

private:
    std::optional<ShellHarness> shell_;
};

TEST_F(Journey, ANewUserFromFirstLaunchToShutdown) {
    const TestServers& servers = TestServers::get();
    const std::string password = servers.password();
    const fs::path home = shell().home();
    const fs::path dataFolder = home / "data" / "Quillmere";

    // The folder the user browses to: three files of different sizes, a folder, and a file left out.
    const ServedScratchFolder served("journey");
    served.writeFile("notes.txt", "Meeting at noon.\n");
    served.writeFile("report.csv", std::string(2'000, 'r'));
    served.writeFile("photo.raw", std::string(48'000, 'p'));
    served.writeFile("album/one.txt", "one\n");
    served.writeFile("album/two/three.txt", "three\n");
    served.writeFile("left-out.txt", "not chosen\n");
    const std::string servedPath = served.remotePath(TestServer::sshd);
    const Strings chosen{"album", "notes.txt", "photo.raw", "report.csv"};

    // 1. First launch: one connection window; the data folder, the defaults and today's log are private.
    auto* application = &shell().start();
    std::string sftpWindowName;
    {
        SCOPED_TRACE("1. first launch");
        const Screen screen = waitForConnectionWindows(1);
        ASSERT_EQ(connectionWindows(screen), 1u) << screen.text() << application->output();
        sftpWindowName = screen.windows.front().objectName;
        ASSERT_TRUE(screen.named("connections-welcome-new")) << screen.text();
        picture("01-first-launch");
        EXPECT_EQ(permissionsOf(dataFolder), fs::perms::owner_all);
        EXPECT_EQ(permissionsOf(dataFolder / "Logs"), fs::perms::owner_all);
        const fs::path log = dataFolder / "Logs" / ("quillmere-" + today() + ".log");
        EXPECT_EQ(permissionsOf(log), fs::perms::owner_read | fs::perms::owner_write);
        const fs::path defaults = home / "config" / "Quillmere" / "defaults.json";
        EXPECT_EQ(permissionsOf(defaults), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(permissionsOf(defaults.parent_path()), fs::perms::owner_all);
    }
    const WindowTest sftpWindow = withObjectName(sftpWindowName);

    // 2. New Connection: the editor filled in for the loopback sshd, saved; the password is in the keyring
    // and in no file.
    const WindowTest editor = withObjectName("connection-editor");
    {
        SCOPED_TRACE("2. new connection");
        ASSERT_TRUE(click(sftpWindow, named("connections-welcome-new")));
        ASSERT_TRUE(fill(editor, "connection-editor-name", "Loopback SFTP"));
        ASSERT_TRUE(fill(editor, "connection-editor-host", servers.host()));
        ASSERT_TRUE(fill(editor, "connection-editor-port", std::to_string(servers.port(TestServer::sshd))));
        ASSERT_TRUE(fill(editor, "connection-editor-username", servers.user()));
        ASSERT_TRUE(fill(editor, "connection-editor-password", password));
        ASSERT_TRUE(fill(editor, "connection-editor-folder", servers.remoteRoot(TestServer::sshd)));
        picture("02-connection-editor");
        ASSERT_TRUE(click(editor, named("connection-editor-save")));
        const Screen screen = until([](const Screen& now) {
            return now.titled("New Connection") == nullptr && now.named("connection-connect") != nullptr;
        });
        ASSERT_TRUE(screen.find(called("button", "Connect to Loopback SFTP"))) << screen.text();
        picture("02-connection-saved");

        const std::vector<ShellHarness::KeyringItem> items = shell().keyringItems();
        EXPECT_TRUE(std::ranges::any_of(items,
                                        [&](const ShellHarness::KeyringItem& item) {
                                            return item.secret.find(password) != std::string::npos;
                                        }))
            << items.size() << " keyring items";
        EXPECT_EQ(filesHolding(home, password), Strings{});
    }

    // 3. Connect: the host-key sheet shows the server's SHA-256 fingerprint; Trust and Connect lists the
    // served folder.
    const std::string servedRoot = servers.remoteRoot(TestServer::sshd);
    {
        SCOPED_TRACE("3. connect");
        ASSERT_TRUE(click(sftpWindow, called("button", "Connect to Loopback SFTP")));
        const WindowTest sheet = withObjectName("host-approval");
        const Screen screen = until([&](const Screen& now) { return windowWhere(now, sheet) != nullptr; });
        const ShownWindow* shown = windowWhere(screen, sheet);
        ASSERT_NE(shown, nullptr) << screen.text();
        EXPECT_EQ(valueOf(*shown, "host-approval-fingerprint"),
                  servers.hostKey(testing::SSHHostKeyType::ed25519).fingerprint);
        EXPECT_EQ(valueOf(*shown, "host-approval-server"),
                  servers.host() + ":" + std::to_string(servers.port(TestServer::sshd)));
        picture("03-host-key-sheet");
        ASSERT_TRUE(click(sheet, named("host-approval-trust")));
        const Screen listed = until([&](const Screen& now) {
            const ShownWindow* window = windowWhere(now, sftpWindow);
            return window != nullptr && std::ranges::count(listedNames(*window), "tree, Folder") == 1;
        });
        const ShownWindow* window = windowWhere(listed, sftpWindow);
        ASSERT_NE(window, nullptr) << listed.text();
        const Strings names = listedNames(*window);
        for (const char* folder : {"big, Folder", "many, Folder", "scratch, Folder", "tree, Folder"}) {
            EXPECT_EQ(std::ranges::count(names, folder), 1) << folder << "\n" << window->text();
        }
        EXPECT_EQ(valueOf(*window, "remote-path"), servedRoot);
        EXPECT_TRUE(window->title.starts_with("Loopback SFTP")) << window->title;
        picture("03-listing");
    }

    // 4. A subfolder, sorted by size; three files and a folder downloaded into a new folder: four rows that
    // complete, the served bytes, one notification naming what finished.
    const fs::path downloads = home / "Journey Downloads";
    {
        SCOPED_TRACE("4. download");
        ASSERT_TRUE(openFolder(sftpWindow, "scratch", servedRoot + "/scratch"));
        // Among other tests' scratch folders: its path typed into the folder field.
        ASSERT_TRUE(goTo(sftpWindow, servedPath, 5));

        ASSERT_TRUE(click(sftpWindow, called("columnheader", "Size")));
        Screen screen = until([&](const Screen& now) {
            const ShownWindow* window = windowWhere(now, sftpWindow);
            return window != nullptr && !listedNames(*window).empty() &&
                   listedNames(*window).front() == "left-out.txt, File";
        });
        // Files from the smallest; a folder goes by the size its server reports for it.
        Strings files;
        std::ranges::copy_if(listedNames(windowOf(screen, sftpWindow)), std::back_inserter(files),
                             [](const std::string& name) { return name.ends_with(", File"); });
        EXPECT_EQ(files,
                  (Strings{"left-out.txt, File", "notes.txt, File", "report.csv, File", "photo.raw, File"}));

        ASSERT_TRUE(click(sftpWindow, called("cell", "notes.txt, File")));
        for (const char* name : {"report.csv, File", "photo.raw, File", "album, Folder"}) {
            ASSERT_TRUE(click(sftpWindow, called("cell", name), 1, "ctrl"));
        }
        screen = until([&](const Screen& now) {
            const ShownWindow* window = windowWhere(now, sftpWindow);
            return window != nullptr && valueOf(*window, "remote-status") == "4 of 5 selected";
        });
        ASSERT_EQ(valueOf(windowOf(screen, sftpWindow), "remote-status"), "4 of 5 selected") << screen.text();
        picture("04-selection");

        ASSERT_TRUE(click(sftpWindow, named("remote-download")));
        screen = until([](const Screen& now) { return now.named("panel-message") != nullptr; });
        ASSERT_TRUE(screen.named("panel-message")) << screen.text();
        EXPECT_EQ(screen.named("panel-message")->name, "Choose where to save these 4 items.");
        picture("04-folder-panel");
        ASSERT_TRUE(chooseNewFolder(downloads.filename().string()));

        screen = until([&](const Screen& now) {
            const ShownWindow* window = windowWhere(now, sftpWindow);
            return window != nullptr && transferRows(*window).size() == 4;
        });
        Strings rows = transferRows(windowOf(screen, sftpWindow));
        ASSERT_EQ(rows.size(), 4u) << screen.text();
        screen = waitForRows(sftpWindow, 4, "Completed");
        rows = transferRows(windowOf(screen, sftpWindow));
        Strings titles;
        for (const std::string& row : rows) {
            EXPECT_TRUE(row.ends_with(", Completed")) << row;
            titles.push_back(row.substr(0, row.find(", ")));
        }
        std::ranges::sort(titles);
        EXPECT_EQ(titles, chosen);
        picture("04-downloaded");

        std::map<std::string, std::string> expected = treeOf(served.localPath());
        expected.erase("left-out.txt");
        EXPECT_EQ(treeOf(downloads), expected);
        const auto notifications = shell().notifications();
        ASSERT_EQ(notifications.size(), 1u);
        EXPECT_EQ(notifications[0].summary, "Downloads Finished");
        EXPECT_TRUE(notifications[0].body.ends_with(" and 2 more are in Journey Downloads."))
            << notifications[0].body;
    }

    // 5. The same selection again into the same folder: the new items arrive beside the first ones as
    // "name (2)"; nothing is overwritten.
    {
        SCOPED_TRACE("5. again");
        const std::map<std::string, std::string> first = treeOf(downloads);
        ASSERT_TRUE(click(sftpWindow, named("remote-download")));
        ASSERT_TRUE(chooseFolderByPath(downloads));
        const Screen screen = until(
            [&](const Screen& now) {
                const ShownWindow* window = windowWhere(now, sftpWindow);
                return window != nullptr && valueOf(*window, "transfers-count") == "8" &&
                       shell().notifications().size() == 2;
            },
            downloadLimit);
        ASSERT_EQ(shell().notifications().size(), 2u) << screen.text();
        picture("05-downloaded-again");
        EXPECT_EQ(namesIn(downloads),
                  (Strings{"album", "album (2)", "notes (2).txt", "notes.txt", "photo (2).raw", "photo.raw",
                           "report (2).csv", "report.csv"}));
        std::map<std::string, std::string> now = treeOf(downloads);
        for (const auto& [path, contents] : first) {
            EXPECT_EQ(now[path], contents) << path << " changed";
        }
        EXPECT_EQ(now["notes (2).txt"], readFile(served / "notes.txt"));
        EXPECT_EQ(now["photo (2).raw"], readFile(served / "photo.raw"));
        EXPECT_EQ(now["album (2)/two/three.txt"], "three\n");
        // Finished rows go: the pane is clear for what follows.
        ASSERT_TRUE(clearFinished(sftpWindow));
    }

    // 6. The explicit-TLS vsftpd in a second window: two attempts meet one certificate sheet; trusted, both
    // list the folder; a file arrives.
    std::string ftpsWindowName;
    {
        SCOPED_TRACE("6. FTPS");
        const std::string servedFTPS = servers.remoteRoot(TestServer::ftpsExplicit);
        ASSERT_TRUE(click(sftpWindow, called("button", "New Window")));
        Screen screen = waitForConnectionWindows(2);
        ASSERT_EQ(connectionWindows(screen), 2u) << screen.text();
        for (const ShownWindow& window : screen.windows) {
            if (isConnectionWindow(window) && window.objectName != sftpWindowName) {
                ftpsWindowName = window.objectName;
            }
        }
        const WindowTest ftpsWindow = withObjectName(ftpsWindowName);
        ASSERT_TRUE(click(ftpsWindow, named("connections-new")));
        ASSERT_TRUE(choose(editor, "connection-editor-protocol", "FTP over TLS (Explicit)"));
        ASSERT_TRUE(fill(editor, "connection-editor-name", "Loopback FTPS"));
        ASSERT_TRUE(fill(editor, "connection-editor-host", servers.host()));
        ASSERT_TRUE(
            fill(editor, "connection-editor-port", std::to_string(servers.port(TestServer::ftpsExplicit))));
        ASSERT_TRUE(fill(editor, "connection-editor-username", servers.user()));
        ASSERT_TRUE(fill(editor, "connection-editor-password", password));
        ASSERT_TRUE(fill(editor, "connection-editor-folder", servedFTPS));
        picture("06-ftps-editor");
        ASSERT_TRUE(click(editor, named("connection-editor-save")));
        ASSERT_TRUE(click(ftpsWindow, called("button", "Connect to Loopback FTPS")));
        const WindowTest sheet = withObjectName("tls-certificate-sheet");
        screen = until([&](const Screen& now) { return windowWhere(now, sheet) != nullptr; });
        ASSERT_NE(windowWhere(screen, sheet), nullptr) << screen.text();

        // A second attempt while the first waits for the answer: a third window connects to the same server.
        ASSERT_TRUE(click(ftpsWindow, called("button", "New Window")));
        screen = waitForConnectionWindows(3);
        std::string thirdName;
        for (const ShownWindow& window : screen.windows) {
            if (isConnectionWindow(window) && window.objectName != sftpWindowName &&
                window.objectName != ftpsWindowName) {
                thirdName = window.objectName;
            }
        }
        ASSERT_FALSE(thirdName.empty()) << screen.text();
        ASSERT_TRUE(click(withObjectName(thirdName), called("button", "Connect to Loopback FTPS")));
        const std::string requesting = "Requesting TLS certificate approval";
        screen = until([&](const Screen&) { return occurrences(log(), requesting) == 2; });
        EXPECT_EQ(occurrences(log(), requesting), 2u) << log();
        EXPECT_EQ(std::ranges::count_if(screen.windows, sheet), 1) << screen.text();
        const ShownWindow* shown = windowWhere(screen, sheet);
        ASSERT_NE(shown, nullptr) << screen.text();
        std::string fingerprint = valueOf(*shown, "tls-certificate-fingerprint");
        std::erase_if(fingerprint, [](char c) { return c == ':' || c == '\n' || c == ' '; });
        std::ranges::transform(fingerprint, fingerprint.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_EQ(fingerprint, servers.text("FTPS_CERT_SHA256"));
        picture("06-certificate-sheet");

        ASSERT_TRUE(click(sheet, named("tls-certificate-trust")));
        screen = until([&](const Screen& now) {
            return windowWhere(now, sheet) == nullptr &&
                   std::ranges::all_of(Strings{ftpsWindowName, thirdName}, [&](const std::string& name) {
                       const ShownWindow* window = windowWhere(now, withObjectName(name));
                       return window != nullptr &&
                              std::ranges::count(listedNames(*window), "tree, Folder") == 1;
                   });
        });
        for (const std::string& name : {ftpsWindowName, thirdName}) {
            const ShownWindow* window = windowWhere(screen, withObjectName(name));
            ASSERT_NE(window, nullptr) << screen.text();
            EXPECT_EQ(std::ranges::count(listedNames(*window), "tree, Folder"), 1) << window->text();
        }
        EXPECT_EQ(windowWhere(screen, sheet), nullptr) << "a second certificate sheet";
        EXPECT_EQ(occurrences(log(), "Saved TLS certificate approval"), 1u);
        EXPECT_EQ(occurrences(log(), requesting), 2u);
        picture("06-ftps-listing");

        // The third window goes; a file arrives through the second.
        shell().pressKeys(windowOf(screen, withObjectName(thirdName)).window, "ctrl+w");
        screen = waitForConnectionWindows(2);
        ASSERT_EQ(connectionWindows(screen), 2u) << screen.text();
        ASSERT_TRUE(openFolder(ftpsWindow, "tree", servedFTPS + "/tree"));
        ASSERT_TRUE(click(ftpsWindow, called("cell", "hello.txt, File")));
        ASSERT_TRUE(click(ftpsWindow, named("remote-download")));
        ASSERT_TRUE(chooseFolderByPath(downloads));
        screen = waitForRows(ftpsWindow, 1, "Completed");
        EXPECT_EQ(transferRows(windowOf(screen, ftpsWindow)), Strings{"hello.txt, Completed"})
            << screen.text();
        EXPECT_EQ(readFile(downloads / "hello.txt"), "Hello, Quillmere!\n");
        picture("06-ftps-downloaded");
    }
    const WindowTest ftpsWindow = withObjectName(ftpsWindowName);

    // 7. The 100 MiB file: its session cut mid-transfer (the server's reads are held past 16 MiB, so the cut
    // lands in the middle on any machine); the row counts down to its retry, resumes by itself and completes.
    const ServedFile big = servers.bigFile();
    const fs::path largeFolder = served / "large";
    fs::create_directories(largeFolder);
    fs::permissions(largeFolder, fs::perms(0755));
    // A copy of its own: the hold belongs to the file's inode, and other tests read the shared one.
    const fs::path bigCopy = largeFolder / "big.bin";
    fs::copy_file(servers.localPath(big.relativePath), bigCopy);
    fs::permissions(bigCopy, fs::perms(0644));
    {
        SCOPED_TRACE("7. cut and resumed");
        ASSERT_TRUE(click(sftpWindow, named("remote-refresh")));
        ASSERT_TRUE(openFolder(sftpWindow, "large", servedPath + "/large"));
        auto gate = std::make_unique<ServedFileReadGate>(bigCopy, holdAt);
        ASSERT_TRUE(click(sftpWindow, called("cell", "big.bin, File")));
        ASSERT_TRUE(click(sftpWindow, named("remote-download")));
        ASSERT_TRUE(chooseFolderByPath(downloads));
        ASSERT_TRUE(gate->waitUntilHolding(hangLimit)) << "the download never read past 16 MiB";
        picture("07-downloading");
        EXPECT_EQ(servers.killSessionsReading(TestServer::sshd, bigCopy), 1u);
        gate.reset();
        Screen screen = until([&](const Screen& now) {
            const ShownWindow* window = windowWhere(now, sftpWindow);
            return window != nullptr && transferRows(*window).size() == 1 &&
                   transferRows(*window).front().find("retry in") != std::string::npos;
        });
        ASSERT_EQ(transferRows(windowOf(screen, sftpWindow)).size(), 1u) << screen.text();
        EXPECT_TRUE(std::regex_search(transferRows(windowOf(screen, sftpWindow)).front(),
                                      std::regex("^big\\.bin, Connection lost · retry in [0-9]+s$")))
            << screen.text();
        picture("07-retry-countdown");
        screen = waitForRows(sftpWindow, 1, "Completed");
        ASSERT_EQ(transferRows(windowOf(screen, sftpWindow)), Strings{"big.bin, Completed"}) << screen.text();
        EXPECT_TRUE(sameBytes(downloads / "big.bin", bigCopy));
        picture("07-resumed-and-completed");
        ASSERT_TRUE(clearFinished(sftpWindow));
    }

    // 8. Again into another folder, and Ctrl+Q while it runs: the process ends; the next start brings both
    // windows and their folders back and the download resumes to the end, once.
    // The panel opens in the folder chosen last: the new folder is made in it.
    const fs::path interrupted = downloads / "Interrupted Downloads";
    {
        SCOPED_TRACE("8. quit and restart");
        auto gate = std::make_unique<ServedFileReadGate>(bigCopy, holdAt);
        ASSERT_TRUE(click(sftpWindow, named("remote-download")));
        ASSERT_TRUE(chooseNewFolder(interrupted.filename().string()));
        ASSERT_TRUE(gate->waitUntilHolding(hangLimit)) << "the download never read past 16 MiB";
        Screen screen = until([&](const Screen& now) {
            const ShownWindow* window = windowWhere(now, sftpWindow);
            return window != nullptr && transferRows(*window).size() == 1;
        });
        picture("08-before-quit");
        const auto pressed = std::chrono::steady_clock::now();
        shell().pressKeys(windowOf(screen, sftpWindow).window, "ctrl+q");
        EXPECT_EQ(application->waitForExit(hangLimit), 0) << application->output();
        RecordProperty("ctrl_q_exit_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - pressed)
                                            .count()));
        gate.reset();

        application = &shell().start();
        screen = until([&](const Screen& now) {
            const ShownWindow* sftp = windowWhere(now, titledStarting("Loopback SFTP"));
            const ShownWindow* ftps = windowWhere(now, titledStarting("Loopback FTPS"));
            return connectionWindows(now) == 2 && sftp != nullptr && ftps != nullptr &&
                   std::ranges::count(listedNames(*sftp), "big.bin, File") == 1 &&
                   std::ranges::count(listedNames(*ftps), "hello.txt, File") == 1;
        });
        ASSERT_EQ(connectionWindows(screen), 2u) << screen.text() << application->output();
        const ShownWindow* sftp = windowWhere(screen, titledStarting("Loopback SFTP"));
        const ShownWindow* ftps = windowWhere(screen, titledStarting("Loopback FTPS"));
        ASSERT_TRUE(sftp != nullptr && ftps != nullptr) << screen.text();
        EXPECT_EQ(valueOf(*sftp, "remote-path"), servedPath + "/large");
        EXPECT_EQ(valueOf(*ftps, "remote-path"), servers.remoteRoot(TestServer::ftpsExplicit) + "/tree");
        picture("08-restarted");
        const WindowTest restoredSFTP = titledStarting("Loopback SFTP");
        screen = waitForRows(restoredSFTP, 1, "Completed");
        EXPECT_EQ(transferRows(windowOf(screen, restoredSFTP)), Strings{"big.bin, Completed"})
            << screen.text();
        // Its staging goes right after the job is recorded as completed.
        until([&](const Screen&) { return namesIn(interrupted) == Strings{"big.bin"}; });
        EXPECT_EQ(namesIn(interrupted), Strings{"big.bin"});
        EXPECT_TRUE(sameBytes(interrupted / "big.bin", bigCopy));
        picture("08-resumed-after-restart");
    }

    // 10. Settings: file logging off and on again, the last hour exported as a ZIP; no log holds the
    // password.
    {
        SCOPED_TRACE("10. settings");
        const Screen before =
            until([](const Screen& now) { return windowWhere(now, titledStarting("Loopback SFTP")); });
        shell().pressKeys(windowOf(before, titledStarting("Loopback SFTP")).window, "ctrl+comma");
        const WindowTest settings = [](const ShownWindow& window) {
            return window.title == "Settings";
        };
        ASSERT_TRUE(click(settings, called("tab", "Logging")));
        Screen screen =
            until([&](const Screen& now) { return locate(now, settings, named("logging-enabled")).element; });
        const Found enabled = locate(screen, settings, named("logging-enabled"));
        ASSERT_NE(enabled.element, nullptr) << screen.text();
        EXPECT_TRUE(enabled.element->checked);
        ASSERT_TRUE(click(settings, named("logging-enabled")));
        screen = until([&](const Screen& now) {
            const Found box = locate(now, settings, named("logging-enabled"));
            return box.element != nullptr && !box.element->checked;
        });
        EXPECT_NE(log().find("File logging disabled by user"), std::string::npos);
        ASSERT_TRUE(click(settings, named("logging-enabled")));
        screen = until(
            [&](const Screen&) { return log().find("File logging enabled by user") != std::string::npos; });
        EXPECT_NE(log().find("File logging enabled by user"), std::string::npos) << log();

        ASSERT_TRUE(choose(settings, "logging-include", "Last hour"));
        ASSERT_TRUE(click(settings, named("logging-export")));
        const fs::path archive = home / "journey-logs.zip";
        const WindowTest savePanel = [](const ShownWindow& window) {
            return window.className == "QFileDialog" && window.title != "Download to Folder";
        };
        ASSERT_TRUE(fill(savePanel, "fileNameEdit", archive.string()));
        shell().pressKeys("Return");
        screen = until([&](const Screen& now) {
            const Found result = locate(now, settings, named("logging-result"));
            return windowWhere(now, savePanel) == nullptr && result.element != nullptr &&
                   !result.element->name.empty() && fs::exists(archive);
        });
        ASSERT_TRUE(fs::exists(archive)) << screen.text();
        picture("10-settings-logging");
        const ZipListing listing = listZip(archive, password);
        EXPECT_FALSE(listing.names.empty());
        EXPECT_TRUE(std::ranges::any_of(listing.names, [](const std::string& name) {
            return name.ends_with(".log");
        })) << ::testing::PrintToString(listing.names);
        EXPECT_FALSE(listing.holdsSecret);
        EXPECT_EQ(filesHolding(dataFolder / "Logs", password), Strings{});
        EXPECT_EQ(filesHolding(home, password), Strings{});
        shell().pressKeys(windowOf(screen, settings).window, "ctrl+w");
        until([&](const Screen& now) { return windowWhere(now, settings) == nullptr; });
    }

    // 9. A second start hands over to the running process and exits; no window is added, one is raised.
    {
        SCOPED_TRACE("9. second start");
        auto& second = shell().start();
        EXPECT_EQ(second.waitForExit(hangLimit), 0) << second.output();
        const Screen screen = until([](const Screen& now) {
            return connectionWindows(now) == 2 &&
                   std::ranges::any_of(now.windows, [](const ShownWindow& window) { return window.active; });
        });
        EXPECT_EQ(connectionWindows(screen), 2u) << screen.text();
        EXPECT_TRUE(std::ranges::any_of(screen.windows, [](const ShownWindow& window) {
            return isConnectionWindow(window) && window.active;
        })) << "the running process did not raise its window";
        picture("09-second-start");
    }

    // 11. SIGTERM ends the process through the quit path, which says so in the day's log.
    {
        SCOPED_TRACE("11. SIGTERM");
        const auto sent = std::chrono::steady_clock::now();
        application->signal(SIGTERM);
        EXPECT_EQ(application->waitForExit(hangLimit), 0) << application->output();
        RecordProperty("sigterm_exit_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - sent)
                                            .count()));
        EXPECT_NE(log().find("Application shutdown complete"), std::string::npos) << log();
    }
}

// Downloads to a folder of the user's (a stick, say): the download panel opens where the last folder was
// chosen; a download queued below the rows in view comes into view; and of two names that differ only in
// case, the one saved under another name is named when its folder completes.
TEST_F(Journey, DownloadsGoWhereTheUserWentLastAndSayWhatWasRenamed) {
    const TestServers& servers = TestServers::get();
    const fs::path home = shell().home();
    const ServedScratchFolder served("journey-folded");
    Strings files;
    for (int index = 1; index <= 9; ++index) {
        files.push_back("file" + std::to_string(index) + ".txt");
        served.writeFile(files.back(), std::string(100 * index, 'f'));
    }
    served.writeFile("folded/Readme.txt", "lower\n");
    served.writeFile("folded/README.TXT", "upper\n");
    const std::string servedPath = served.remotePath(TestServer::sshd);

    auto* application = &shell().start();
    const Screen first = waitForConnectionWindows(1);
    ASSERT_EQ(connectionWindows(first), 1u) << first.text() << application->output();
    const WindowTest window = withObjectName(first.windows.front().objectName);
    const WindowTest editor = withObjectName("connection-editor");
    ASSERT_TRUE(click(window, named("connections-welcome-new")));
    ASSERT_TRUE(fill(editor, "connection-editor-name", "Loopback SFTP"));
    ASSERT_TRUE(fill(editor, "connection-editor-host", servers.host()));
    ASSERT_TRUE(fill(editor, "connection-editor-port", std::to_string(servers.port(TestServer::sshd))));
    ASSERT_TRUE(fill(editor, "connection-editor-username", servers.user()));
    ASSERT_TRUE(fill(editor, "connection-editor-password", servers.password()));
    ASSERT_TRUE(click(editor, named("connection-editor-save")));
    ASSERT_TRUE(click(window, called("button", "Connect to Loopback SFTP")));
    ASSERT_TRUE(click(withObjectName("host-approval"), named("host-approval-trust")));
    // The first listing fills the path field: typed into before it, the field would mix both.
    until([&](const Screen& now) {
        const ShownWindow* shown = windowWhere(now, window);
        return shown != nullptr && std::ranges::count(listedNames(*shown), "scratch, Folder") == 1;
    });
    ASSERT_TRUE(goTo(window, servedPath, 10));
    Screen screen;

    // Nine files into a new folder: more rows than the pane shows.
    ASSERT_TRUE(click(window, called("cell", "file1.txt, File")));
    // By the keyboard: the last of them may be below the table's fold.
    for (int more = 2; more <= 9; ++more) {
        shell().pressKeys("shift+Down");
    }
    screen = until([&](const Screen& now) {
        return valueOf(windowOf(now, window), "remote-status") == "9 of 10 selected";
    });
    ASSERT_EQ(valueOf(windowOf(screen, window), "remote-status"), "9 of 10 selected") << screen.text();
    ASSERT_TRUE(click(window, named("remote-download")));
    ASSERT_TRUE(chooseNewFolder("Stick"));
    // The pane reads out the rows in view only; the set's notification says all nine are done.
    screen = until(
        [&](const Screen& now) {
            return valueOf(windowOf(now, window), "transfers-count") == "9" &&
                   shell().notifications().size() == 1;
        },
        downloadLimit);
    ASSERT_EQ(shell().notifications().size(), 1u) << screen.text();
    ASSERT_LT(transferRows(windowOf(screen, window)).size(), 9u) << "the pane shows all of them";

    // The folder: the panel opens in the folder chosen last.
    ASSERT_TRUE(click(window, called("cell", "folded, Folder")));
    ASSERT_TRUE(click(window, named("remote-download")));
    const WindowTest panel = titledStarting("Download to Folder");
    screen = until([&](const Screen& now) {
        const ShownWindow* shown = windowWhere(now, panel);
        return shown != nullptr && shown->text().find((home / "Stick").string()) != std::string::npos;
    });
    ASSERT_NE(windowOf(screen, panel).text().find((home / "Stick").string()), std::string::npos)
        << screen.text();
    picture("folded/01-panel-opens-in-the-last-folder");
    ASSERT_TRUE(click(panel, called("button", "Download Here")) && panelGone());

    // Its row comes into view below the nine, and completes naming the item saved under another name.
    screen = until(
        [&](const Screen& now) {
            return shell().notifications().size() == 2 &&
                   std::ranges::count(transferRows(windowOf(now, window)), "folded, Completed") == 1;
        },
        downloadLimit);
    const ShownWindow shown = windowOf(screen, window);
    ASSERT_EQ(valueOf(shown, "transfers-count"), "10") << screen.text();
    const Element* list = shown.named("transfer-list");
    const Element* row = shown.find([](const Element& element) {
        return element.role == "listitem" && element.name == "folded, Completed";
    });
    ASSERT_TRUE(list != nullptr && row != nullptr) << "the new row is out of sight\n" << shown.text();
    EXPECT_TRUE(list->rect.contains(row->rect.center())) << "the new row is out of sight";
    picture("folded/02-new-row-in-view");
    // The completion's note, painted under the row, as the queue keeps it.
    const fs::path dataFolder = home / "data" / "Quillmere";
    const std::string stored =
        readFile(dataFolder / "transfers.json") + readFile(dataFolder / "transfers.journal");
    EXPECT_NE(stored.find("/folded/Readme.txt\u201D was saved as \u201CReadme (2).txt\u201D"),
              std::string::npos);
    // The note grew the row below the list's edge: scrolled into view by the wheel, for people to read.
    for (int turn = 0; turn < 5; ++turn) {
        shell().click(shown, *list, 1, {}, 5);
    }
    picture("folded/03-completion-names-the-renamed-item");
    EXPECT_EQ(readFile(home / "Stick" / "folded" / "README.TXT"), "upper\n");
    EXPECT_EQ(readFile(home / "Stick" / "folded" / "Readme (2).txt"), "lower\n");
    ASSERT_TRUE(clearFinished(window));

    // The 100 MiB file, paused while the server holds its reads: the paused row shows what its manifest
    // holds durable, which is where Resume goes on.
    const fs::path bigCopy = served / "large" / "big.bin";
    fs::create_directories(bigCopy.parent_path());
    fs::permissions(bigCopy.parent_path(), fs::perms(0755));
    fs::copy_file(servers.localPath(servers.bigFile().relativePath), bigCopy);
    fs::permissions(bigCopy, fs::perms(0644));
    auto gate = std::make_unique<ServedFileReadGate>(bigCopy, holdAt);
    ASSERT_TRUE(goTo(window, servedPath + "/large", 1));
    ASSERT_TRUE(click(window, called("cell", "big.bin, File")));
    ASSERT_TRUE(click(window, named("remote-download")));
    ASSERT_TRUE(click(panel, called("button", "Download Here")) && panelGone());
    ASSERT_TRUE(gate->waitUntilHolding(hangLimit)) << "the download never read past 16 MiB";
    ASSERT_TRUE(click(window, [](const Element& element) {
        return element.role == "listitem" && element.name.starts_with("big.bin, ");
    }));
    ASSERT_TRUE(click(window, named("transfers-pause")));
    screen = waitForRows(window, 1, "Paused", hangLimit);
    ASSERT_EQ(transferRows(windowOf(screen, window)), Strings{"big.bin, Paused"}) << screen.text();
    picture("folded/04-paused-at-what-is-durable");
    // For people to compare with the picture.
    for (const fs::directory_entry& item : fs::directory_iterator(home / "Stick")) {
        if (item.path().filename().string().starts_with(".quillmere-")) {
            std::uint64_t durable = 0;
            for (const Json& entry : Json::parse(readFile(item.path() / "manifest.json")).at("entries")) {
                durable += entry.at("durableBytes").get<std::uint64_t>();
            }
            RecordProperty("paused_durable_bytes", std::to_string(durable));
        }
    }
    gate.reset();

    application->signal(SIGTERM);
    EXPECT_EQ(application->waitForExit(hangLimit), 0) << application->output();
}

} // namespace
} // namespace quillmere
