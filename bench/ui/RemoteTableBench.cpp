// Drives the real remote files pane with a 100,000-entry folder on Qt's offscreen platform and reports how
// long the main thread takes to put the listing on screen, to re-sort it with 10,000 entries selected and to
// select everything, and the longest stall that a 10 ms probe timer saw while it did. With --server it
// lists 100,000 empty files on the loopback sshd (scripts/servers.sh) instead of the generated folder.

#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/UserDefaults.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/BrowserModel.h"
#include "QuillmereUI/ConnectionWindow/RemoteFilesPane.h"
#include "QuillmereUI/ConnectionWindow/RemoteTable.h"
#include "support/InMemoryKeychainBackend.h"
#include "support/TemporaryDirectory.h"
#include "support/TestServers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quillmere {
namespace {

// Sends a listing through the same chain a connection uses: the model's connector supplies a
// session, BrowserModel loads from it, and RemoteFilesPane shows the rows in its RemoteTable. The
// steps run one after another on the main thread, and runUntil() and timed() pump the event loop
// so that queued work and painting fall inside the measured time. A StallProbe ticks alongside;
// its reading has to be copied before the next reset. The figures gather as Targets, and report()
// turns them into exit status 0 or 1, while 2 stands for a run that could not be measured.
constexpr int entryCount = 100'000;
constexpr int selectedCount = 10'000;

// A session that lists one generated folder.
class GeneratedSession final : public RemoteSession {
public:
    // The entries are shared and const, so several sessions can use one vector; listDirectory()
    // still returns a full copy, and that copying is part of the measured load.
    explicit GeneratedSession(std::shared_ptr<const std::vector<RemoteEntry>> entries)
        : entries_(std::move(entries)) {}
    std::string canonicalPath(const std::string& path, std::stop_token) override { return path; }
    std::vector<RemoteEntry> listDirectory(const std::string&, std::stop_token) override { return *entries_; }
    RemoteEntry attributes(const std::string& path, std::stop_token) override {
        return {path, path, RemoteEntryKind::file, 0, std::nullopt, false};
    }
    // The generated entries have no contents behind them, so opening any path fails as a missing
    // file.
    std::shared_ptr<RemoteReadableFile> openFile(const std::string&, std::stop_token) override {
        throw RemoteError::fileNotFound();
    }
    void abort() noexcept override {}
    void close() noexcept override {}

private:
    std::shared_ptr<const std::vector<RemoteEntry>> entries_;
};

// Names with digit runs, mixed case and accents; some hidden, some folders, some without date or size.
std::vector<RemoteEntry> generatedEntries(const std::string& folder) {
    static const char* const stems[] = {"report", "Report", "r\xC3\xA9sum\xC3\xA9", "R\xC3\xA9sum\xC3\xA9",
                                        "photo",  "IMG_",   "\xC3\xA9t\xC3\xA9",    "Zebra",
                                        "alpha",  "Beta"};
    // The fixed seed gives the same folder on every run, which keeps figures comparable. The draws
    // for size and date happen only when the entry gets one, so changing any condition below
    // shifts all later entries.
    std::mt19937 random(20261214);
    std::vector<RemoteEntry> entries;
    entries.reserve(entryCount);
    for (int index = 0; index < entryCount; ++index) {
        RemoteEntry entry;
        // One draw decides most traits through different divisors. With pick = 550 the name starts
        // with "." (550 % 50 is 0), uses "report" (550 % 10 is 0) and ends in ".JPG" (550 % 3 is
        // 1); the entry is a file without a size (550 % 11 is 0) but with an exact date.
        const unsigned pick = random();
        entry.name = std::string(pick % 50 == 0 ? "." : "") + stems[pick % 10] + " " +
                     std::to_string(random() % 5000) + (pick % 3 == 0 ? ".txt" : ".JPG");
        // The index makes each name, and so each path, unique. The selection is a set of paths, so
        // duplicates would make it smaller than the number of rows picked.
        entry.name += "-" + std::to_string(index);
        entry.path = folder + "/" + entry.name;
        entry.kind = pick % 17 == 0 ? RemoteEntryKind::directory : RemoteEntryKind::file;
        if (pick % 11 != 0) {
            entry.byteCount = random() % 10'000'000;
        }
        if (pick % 13 != 0) {
            entry.modificationDate = Date{700'000'000.0 + random() % 100'000'000};
            entry.dateIsApproximate = pick % 7 == 0;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The longest gap between two ticks of a 10 ms timer, beyond its interval: how long the main thread was
// busy at a stretch.
class StallProbe {
public:
    // The handler captures this, so the probe must stay where it was built; its QTimer member
    // already rules out copying. A main thread blocked for 85 ms beyond the interval shows up as
    // one gap of 95 ms and is recorded as 85.
    StallProbe() {
        timer_.setInterval(10);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 gap = clock_.restart();
            longest_ = std::max(longest_, gap - 10);
        });
        clock_.start();
        timer_.start();
    }
    // Restarting the clock as well as clearing the maximum keeps time spent before the reset out
    // of the next gap.
    void reset() {
        longest_ = 0;
        clock_.restart();
    }
    // A stall counts only once the timer has ticked after it, so events must be processed between
    // the work and this call; runUntil() and timed() both end by doing so.
    qint64 longest() const { return longest_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 longest_ = 0;
};

// Runs the event loop until `done` holds; milliseconds from the call.
double runUntil(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // The 5 ms is an upper bound for one round, not a wait: with nothing pending the call
        // returns at once and the loop polls `done` again.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (clock.elapsed() > 600'000) {
            std::fprintf(stderr, "gave up after 10 minutes\n");
            std::exit(2);
        }
    }
    // What the change put on screen is painted too.
    QCoreApplication::processEvents();
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// Runs an action that does its work before returning, then one round of events, so repaints and
// queued signals it caused are included in the result.
double timed(const std::function<void()>& action) {
    QElapsedTimer clock;
    clock.start();
    action();
    QCoreApplication::processEvents();
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

struct Target {
    const char* what;
    double measured;
    double limit;
};

int report(const std::vector<Target>& targets) {
    bool met = true;
    for (const auto& target : targets) {
        // A limit of 0 or less means the figure is only printed: it gets no verdict and cannot
        // turn the exit status into 1.
        const bool ok = target.limit <= 0 || target.measured <= target.limit;
        met = met && ok;
        if (target.limit > 0) {
            std::printf("%-44s %9.1f ms  (target <= %.0f ms) %s\n", target.what, target.measured,
                        target.limit, ok ? "met" : "MISSED");
        } else {
            std::printf("%-44s %9.1f ms\n", target.what, target.measured);
        }
    }
    return met ? 0 : 1;
}

// 100,000 empty files in a scratch folder of the served data; the folder goes when the object does.
struct ServedFolder {
    testing::ServedScratchFolder scratch{"bench-remote-table"};
    ServedFolder() {
        std::filesystem::create_directories(scratch / "many");
        for (int index = 0; index < entryCount; ++index) {
            // The temporary stream creates the file and closes it at the end of the statement, so
            // only one is open at a time.
            std::ofstream(scratch / "many" / ("file " + std::to_string(index) + ".bin"));
        }
    }
};

int run(bool onServer) {
    // Declared first and therefore destroyed last, after the model that was given this folder as
    // its data directory.
    testing::TemporaryDirectory dataFolder("quillmere-bench-");
    QuillmereModel::Services services;
    services.dataDirectory = dataFolder.path();
    services.synchronizeConnections = false;
    services.keychain = std::make_shared<testing::InMemoryKeychainBackend>();
    services.defaults = std::make_shared<InMemoryUserDefaults>();

    ConnectionProfile profile;
    // Lives outside the branch below so that the served files last until run() returns.
    std::unique_ptr<ServedFolder> served;
    std::string folder = "/bench/many";
    if (onServer) {
        const auto& servers = testing::TestServers::get();
        std::printf("writing %d empty files on the loopback sshd...\n", entryCount);
        served = std::make_unique<ServedFolder>();
        folder = served->scratch.remotePath(testing::TestServer::sshd, "many");
        profile = ConnectionProfile::make(UUID::random(), "Loopback", servers.host(),
                                          servers.port(testing::TestServer::sshd), servers.user(),
                                          ConnectionProtocol::sftp, AuthenticationMethod::password,
                                          UUID::random(), folder, 2);
        // The profile carries the server's host key from the start, because nobody is there to
        // answer a question about an unknown key.
        profile.trustedHostKey = servers.hostKey(testing::SSHHostKeyType::ed25519).line;
    } else {
        profile = ConnectionProfile::make(UUID::random(), "Generated", "bench.invalid", 22, "me",
                                          ConnectionProtocol::sftp, AuthenticationMethod::password,
                                          UUID::random(), folder, 2);
        auto entries = std::make_shared<const std::vector<RemoteEntry>>(generatedEntries(folder));
        // The lambda holds its own reference to the entries and ignores the profile, so the host
        // name "bench.invalid" is not looked up by it. It has to be set before the model is built
        // from these services.
        services.connector = [entries](const ConnectionProfile&, std::stop_token) {
            return std::make_shared<GeneratedSession>(entries);
        };
    }
    QuillmereModel model(services);
    if (onServer) {
        // Stored under the profile's own credentialID, the link between the profile and its
        // password, and before the load that needs it.
        model.credentials()->save(ConnectionCredential::password(testing::TestServers::get().password()),
                                  profile.credentialID);
    }
    BrowserModel browser;
    browser.setShowHidden(true);
    // Connected before the pane's own handler, so it marks the listing's arrival on the main thread.
    QElapsedTimer clock;
    // Holds the time of the latest entriesChanged, and stays 0 if none arrives. The clock it reads
    // starts just before the load.
    double arrived = 0;
    QObject::connect(&browser, &BrowserModel::entriesChanged,
                     [&] { arrived = static_cast<double>(clock.nsecsElapsed()) / 1e6; });
    RemoteFilesPane pane(model, browser, ConnectionInstance{UUID::random(), profile}, RemoteSort());
    pane.resize(1000, 700);
    pane.show();
    // The first layout and paint of the empty window happen here, so they are not charged to the
    // load.
    QCoreApplication::processEvents();
    RemoteTable& table = pane.table();

    StallProbe probe;
    std::vector<Target> targets;
    clock.start();
    browser.load(folder, profile, model.connector());
    // The return value is not used: `clock` was started before load(), so it also covers what
    // load() itself does on the main thread.
    runUntil([&] { return !browser.isLoading(); });
    const double loadToTable = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    std::printf("listing on the main thread after %.1f ms (connect, list and key on the pool)\n", arrived);
    // Loading also ends when it fails, so the error is checked before the table's figures are
    // used.
    if (browser.error()) {
        std::fprintf(stderr, "the load failed: %s\n", browser.error()->message.c_str());
        return 2;
    }
    std::printf("%d entries on screen, sorted by name\n", table.rows().rowCount());
    targets.push_back({onServer ? "load on the loopback sshd to table" : "listing to sorted rows on screen",
                       loadToTable, onServer ? 0.0 : 300.0});
    const qint64 loadStall = probe.longest();
    std::printf("longest stall while loading: %lld ms\n", static_cast<long long>(loadStall));

    // Every tenth entry selected.
    PathSet chosen;
    // With 100,000 rows this takes rows 0, 10, 20 up to 99,990, exactly 10,000 paths. Paths rather
    // than row numbers are kept because the re-sort moves the rows.
    for (int row = 0; row < table.rows().rowCount() && chosen.size() < selectedCount; row += 10) {
        chosen.insert(table.rows().entry(row).path);
    }
    browser.setSelected(chosen);
    // Shows the new selection now, so that its cost does not count towards the re-sort.
    QCoreApplication::processEvents();

    probe.reset();
    const double resort = timed([&] {
        // Setting the indicator makes the header emit sortIndicatorChanged, the signal a click on
        // the column also leads to.
        table.horizontalHeader()->setSortIndicator(RemoteTableModel::sizeColumn, Qt::DescendingOrder);
    });
    // Confirms that the sort reached the pane and that the number of selected paths is unchanged;
    // the paths themselves are not compared.
    if (browser.selected().size() != chosen.size() || pane.sort().key != RemoteSort::Key::size) {
        std::fprintf(stderr, "the re-sort lost the selection\n");
        return 2;
    }
    targets.push_back({"re-sort by size, 10,000 selected", resort, onServer ? 0.0 : 100.0});
    const qint64 resortStall = probe.longest();

    probe.reset();
    const double selectAll = timed([&] { table.selectAll(); });
    // The label is found by its object name, which has to match the one the pane sets. It is read
    // after timed() has processed events, so updates queued by the selection are in.
    const QString status = pane.findChild<QLabel*>(QStringLiteral("remote-status"))->text();
    std::printf("status after select all: %s\n", status.toUtf8().constData());
    targets.push_back({"select all with its status", selectAll, onServer ? 0.0 : 100.0});
    const qint64 selectStall = probe.longest();

    const qint64 stall = std::max({loadStall, resortStall, selectStall});
    targets.push_back(
        {"longest stall of the main thread", static_cast<double>(stall), onServer ? 0.0 : 100.0});
    const int result = report(targets);
    // Stops the browser's work and lets queued events run while browser, pane and model still
    // exist.
    browser.task().cancel();
    browser.closeSession();
    QCoreApplication::processEvents();
    return onServer ? 0 : result;
}

} // namespace
} // namespace quillmere

int main(int argc, char** argv) {
    // QApplication picks its platform plugin when constructed, so the variable must be set first.
    // A value already in the environment wins, which allows a run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    // Read after QApplication has removed the options Qt itself understands, so those do not
    // trigger the usage text.
    const bool onServer = argc > 1 && std::string(argv[1]) == "--server";
    if (argc > 1 && !onServer) {
        std::printf("usage: %s [--server]\n"
                    "  without arguments: 100,000 generated entries; exits 1 when a target is missed\n"
                    "  --server: 100,000 empty files on the loopback sshd (scripts/servers.sh start)\n",
                    argv[0]);
        return 2;
    }
    return quillmere::run(onServer);
}
