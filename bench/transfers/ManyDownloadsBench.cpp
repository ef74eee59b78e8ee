// A connection window's transfers pane while its connection downloads many small files: the real
// application model (queue, coordinator, download engine, SFTP client) against a loopback server, the pane on
// the offscreen platform, and one download request for every file of a list. Reports the lateness of a 5 ms
// probe timer on the main thread from the request until the last job is shown completed, the files per second
// of the engine (to the last download published, as the engine's benchmark driver counts) and the time until
// the window shows the last job finished.
//
//     QT_QPA_PLATFORM=offscreen QUILLMERE_BENCH_PASSWORD=… quillmere-many-downloads-bench
//         --files-from LIST --destination DIR --host HOST --port PORT --user USER --host-key LINE [--limit 3]
//
// LIST has one remote path a line, a tab, and the name to publish it under (as the engine's driver reads it).
// bench/transfers/many-downloads.sh starts the server, makes the list and runs this.

#include "FixedCredentialReader.h"
#include "ModelBench.h"
#include "QuillmereCore/AllocatorTuning.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereSFTP/SFTPConnection.h"
#include "QuillmereTransfers/Queue/TransferQueueStore.h"
#include "QuillmereUI/Transfers/ModelTransferActions.h"
#include "QuillmereUI/Transfers/QueuePane.h"
#include "QuillmereUI/Transfers/TransferListModel.h"

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quillmere::bench {
namespace {

using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int probeInterval = 5;

struct Options {
    fs::path list;
    fs::path destination;
    std::string host;
    std::uint16_t port = 22;
    std::string user;
    std::string hostKey;
    std::int64_t limit = 3;
    int timeoutSeconds = 600;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int index = 1; index + 1 < argc; index += 2) {
        const std::string option = argv[index];
        const std::string value = argv[index + 1];
        if (option == "--files-from") {
            options.list = value;
        } else if (option == "--destination") {
            options.destination = value;
        } else if (option == "--host") {
            options.host = value;
        } else if (option == "--port") {
            options.port = static_cast<std::uint16_t>(std::stoi(value));
        } else if (option == "--user") {
            options.user = value;
        } else if (option == "--host-key") {
            options.hostKey = value;
        } else if (option == "--limit") {
            options.limit = std::clamp(std::stoll(value), 1LL, 16LL);
        } else if (option == "--timeout") {
            options.timeoutSeconds = std::max(1, std::stoi(value));
        } else {
            return std::nullopt;
        }
    }
    if (options.list.empty() || options.destination.empty() || options.host.empty() || options.user.empty() ||
        options.hostKey.empty() || std::getenv("QUILLMERE_BENCH_PASSWORD") == nullptr) {
        return std::nullopt;
    }
    return options;
}

// One entry per line of the list, named as the list names it: the files of a folder as a listing shows
// them.
std::vector<RemoteEntry> entries(const fs::path& list) {
    std::vector<RemoteEntry> found;
    std::istringstream lines(readFile(list));
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        if (line.empty() || tab == std::string::npos) {
            continue;
        }
        RemoteEntry entry;
        entry.path = line.substr(0, tab);
        entry.name = line.substr(tab + 1);
        entry.kind = RemoteEntryKind::file;
        found.push_back(std::move(entry));
    }
    return found;
}

double realSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The engine publishes each download by renaming it into place: the latest change time of the files in
// `folder` is when the last one was published.
std::optional<double> lastPublished(const fs::path& folder, std::size_t& files) {
    std::optional<double> latest;
    files = 0;
    for (const auto& item : fs::directory_iterator(folder)) {
        struct stat status {};
        if (!item.is_regular_file() || ::lstat(item.path().c_str(), &status) != 0) {
            continue;
        }
        ++files;
        const double changed =
            static_cast<double>(status.st_ctim.tv_sec) + static_cast<double>(status.st_ctim.tv_nsec) / 1e9;
        latest = std::max(latest.value_or(changed), changed);
    }
    return latest;
}

int run(const Options& options) {
    const std::vector<RemoteEntry> files = entries(options.list);
    if (files.empty()) {
        std::fprintf(stderr, "no files in %s\n", options.list.c_str());
        return 2;
    }
    fs::create_directories(options.destination);
    const fs::path destination = fs::canonical(options.destination);
    if (!fs::is_empty(destination)) {
        std::fprintf(stderr, "%s is not empty\n", destination.c_str());
        return 2;
    }

    BenchServices bench;
    const ConnectionProfile profile = ConnectionProfile::make(
        UUID::random(), "Benchmark", options.host, options.port, options.user, ConnectionProtocol::sftp,
        AuthenticationMethod::password, UUID::random(), ".", options.limit, options.hostKey);
    const ConnectionInstance instance(UUID::random(), profile, options.limit);
    // The queue file in the data folder, as the application keeps it, holding the instance.
    TransferQueueSnapshot stored = TransferQueueSnapshot::empty();
    stored.instances.push_back(instance);
    JSONTransferQueueStore(bench.folder / "transfers.json").save(stored);
    bench.services.connector = SFTPConnection::connector(
        std::make_shared<bench::FixedCredentialReader>(std::getenv("QUILLMERE_BENCH_PASSWORD")));
    QuillmereModel model(bench.services);
    runToEnd(model.start());

    // The pane of the instance's connection window, at that window's size.
    QueuePane::Services paneServices;
    paneServices.actions = std::make_shared<ModelTransferActions>(model);
    auto pane = std::make_unique<QueuePane>(model, instance.id, std::move(paneServices));
    pane->resize(460, 650);
    pane->show();
    while (!pane->isVisible()) {
        QCoreApplication::processEvents();
    }

    std::vector<double> lateness;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(probeInterval);
    auto lastProbe = SteadyClock::now();
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = SteadyClock::now();
        lateness.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(now - lastProbe).count() -
                                             probeInterval));
        lastProbe = now;
    });

    // Done once the pane lists every job as completed or stopped.
    const TransferListModel& list = pane->listModel();
    std::optional<SteadyClock::time_point> shownFinished;
    std::size_t stopped = 0;
    QObject::connect(&list, &TransferListModel::published, [&] {
        if (shownFinished || static_cast<std::size_t>(list.rowCount()) < files.size()) {
            return;
        }
        std::size_t open = 0;
        stopped = 0;
        for (int row = 0; row < list.rowCount(); ++row) {
            const TransferState& state = list.job(row).state;
            if (state.is(TransferState::Case::needsAttention)) {
                ++stopped;
            } else if (!state.is(TransferState::Case::completed)) {
                ++open;
            }
        }
        if (open == 0) {
            shownFinished = SteadyClock::now();
            QCoreApplication::quit();
        }
    });
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, [] { QCoreApplication::quit(); });
    timeout.start(std::chrono::seconds(options.timeoutSeconds));

    const double startedReal = realSeconds();
    const auto started = SteadyClock::now();
    lastProbe = started;
    probe.start();
    // The request a download of the selected files makes.
    QCoro::Task<> request = [](QuillmereModel& model, std::vector<RemoteEntry> files, UUID instanceID,
                               fs::path destination) -> QCoro::Task<> {
        co_await model.enqueue(std::move(files), instanceID, std::move(destination), std::nullopt);
    }(model, files, instance.id, destination);
    QApplication::exec();
    probe.stop();

    std::size_t published = 0;
    const std::optional<double> last = lastPublished(destination, published);
    runToEnd(model.shutdown());
    pane.reset();
    if (!shownFinished) {
        std::fprintf(stderr, "timed out after %d s with %zu files published\n", options.timeoutSeconds,
                     published);
        return 1;
    }
    const double engineSeconds = last ? *last - startedReal : 0;
    const double shownSeconds = std::chrono::duration<double>(*shownFinished - started).count();
    std::printf("jobs: %zu, files published: %zu, jobs stopped: %zu\n", files.size(), published, stopped);
    std::printf("probe lateness: p99 %.2f ms, max %.2f ms (%zu fires)\n", percentile(lateness, 0.99),
                percentile(lateness, 1.0), lateness.size());
    std::printf("to the last download published: %.3f s, %.1f files/s\n", engineSeconds,
                engineSeconds > 0 ? static_cast<double>(published) / engineSeconds : 0.0);
    std::printf("to the last job shown finished: %.3f s\n", shownSeconds);
    return published == files.size() && stopped == 0 ? 0 : 1;
}

} // namespace
} // namespace quillmere::bench

int main(int argc, char** argv) {
    // As the application does.
    quillmere::tuneAllocatorForTransfers();
    QApplication application(argc, argv);
    const auto options = quillmere::bench::parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: QUILLMERE_BENCH_PASSWORD=... quillmere-many-downloads-bench --files-from LIST "
                     "--destination DIR --host HOST --port PORT --user USER --host-key LINE [--limit N] "
                     "[--timeout SECONDS]\n");
        return 2;
    }
    return quillmere::bench::run(*options);
}
