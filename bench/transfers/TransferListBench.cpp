// The All Transfers window over 10,000 jobs of 4 connections (16 transferring, 100 waiting to retry, 300
// needing attention, 2,000 completed, the rest queued). A new snapshot is published every 0.5 s, every 10 s
// 100 jobs change state, and the list scrolls throughout. Reports the main-thread time of each publication
// (the list's diff and the repaint of what it changed on screen, beyond the model's building and assignment
// of the snapshot) as wall-clock time and as the main thread's processor time (which other processes on a
// busy machine inflate less); beside it, the time to repaint the whole list once more; the lateness of a 5 ms
// probe timer, the first frame, the memory the window adds (and at the end, how much of the growth is pages
// of mapped files) and the model resets seen.
//
//     QT_QPA_PLATFORM=offscreen quillmere-transfer-list-bench [--seconds 60]

#include "ModelBench.h"
#include "QuillmereCredentials/KeychainBackend.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Transfers/AllTransfersWindow.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferListView.h"
#include "support/ui/QuillmereModelTestAccess.h"

#include <QApplication>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace quillmere {
namespace {

using bench::percentile;
using bench::threadCPUTime;

using Clock = std::chrono::steady_clock;

// No item is ever stored: the bench opens no connection.
class EmptyKeychain final : public KeychainBackend {
public:
    KeychainCopyResult copyMatching(const KeychainQuery&, std::stop_token) override {
        return {keychainStatus::itemNotFound, std::nullopt};
    }
    KeychainStatus update(const KeychainQuery&, const KeychainItemValue&, std::stop_token) override {
        return keychainStatus::itemNotFound;
    }
    KeychainStatus add(const KeychainQuery&, const KeychainItemValue&, std::stop_token) override {
        return keychainStatus::success;
    }
    KeychainStatus remove(const KeychainQuery&, std::stop_token) override {
        return keychainStatus::itemNotFound;
    }
};

// The list's actions go nowhere: the bench only watches.
class IdleActions final : public TransferActions {
public:
    QCoro::Task<> pause(UUID) override { co_return; }
    QCoro::Task<> resume(UUID) override { co_return; }
    QCoro::Task<> remove(UUID) override { co_return; }
    QCoro::Task<> restart(UUID) override { co_return; }
    QCoro::Task<> move(UUID, std::optional<UUID>) override { co_return; }
    QCoro::Task<> setConcurrencyLimit(std::int64_t, UUID) override { co_return; }
    QCoro::Task<> locateDestination(TransferJob, QWidget*) override { co_return; }
};

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The resident size's two parts, from /proc/self/status: memory of the process's own (the heap, stacks) and
// pages of mapped files (libraries' code, fonts), in MiB.
std::pair<double, double> residentPartsMiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    double anonymous = 0;
    double file = 0;
    while (status >> key) {
        long kib = 0;
        if (key == "RssAnon:" && status >> kib) {
            anonymous = static_cast<double>(kib) / 1024.0;
        } else if (key == "RssFile:" && status >> kib) {
            file = static_cast<double>(kib) / 1024.0;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return {anonymous, file};
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

struct Queue {
    TransferQueueSnapshot snapshot;
    std::unordered_map<UUID, TransferActivity> activity;
    std::mt19937 random{7};
    Date now = Date::now();

    Queue() {
        for (int index = 0; index < 4; ++index) {
            ConnectionProfile profile = ConnectionProfile::make(
                UUID::random(), "Server " + std::to_string(index + 1), "127.0.0.1", 22, "user",
                ConnectionProtocol::sftp, AuthenticationMethod::password, UUID::random(), ".", 4);
            snapshot.instances.emplace_back(UUID::random(), std::move(profile), 4);
        }
        for (int index = 0; index < 10'000; ++index) {
            const UUID& instance = snapshot.instances[static_cast<std::size_t>(index % 4)].id;
            const std::string name = "file-" + std::to_string(index) + ".bin";
            DownloadDestination destination{URL::fileURL("/home/user/Downloads", true), std::nullopt, name};
            TransferJob job = TransferJob::make(instance, "/data/" + name, std::move(destination),
                                                RemoteFileVersion{100'000'000, std::nullopt});
            if (index < 16) {
                job.state = TransferState::transferring(UUID::random());
            } else if (index < 116) {
                job.state = TransferState::waitingToRetry(now.addingSeconds(30 + index % 30),
                                                          RetryReason::connectionLost);
            } else if (index < 416) {
                job.state = TransferState::needsAttention(TransferIssue::destinationUnavailable);
                job.statusDetail = "The download folder is no longer available.";
            } else if (index < 2'416) {
                job.state = TransferState::completed(URL::fileURL("/home/user/Downloads/" + name));
                job.durableByteCount = 100'000'000;
            }
            snapshot.jobs.push_back(std::move(job));
        }
        // Shuffled, so that every screenful holds rows of every kind.
        std::shuffle(snapshot.jobs.begin(), snapshot.jobs.end(), random);
    }

    // The 16 transferring jobs move on.
    void progress() {
        for (TransferJob& job : snapshot.jobs) {
            if (job.state.is(TransferState::Case::transferring)) {
                job.durableByteCount = std::min<std::uint64_t>(job.durableByteCount + 2'000'000, 99'000'000);
                activity[job.id] = TransferActivity{"Downloading", 4'000'000.0 + random() % 1000,
                                                    static_cast<double>(random() % 600)};
            }
        }
    }

    // 100 queued jobs complete.
    void changeStates() {
        int changed = 0;
        for (TransferJob& job : snapshot.jobs) {
            if (changed == 100) {
                break;
            }
            if (job.state.is(TransferState::Case::queued)) {
                job.state = TransferState::completed(
                    URL::fileURL("/home/user/Downloads/" + job.destination.preferredFileName));
                ++changed;
            }
        }
    }
};

int run(int argc, char** argv) {
    int seconds = 60;
    for (int index = 1; index + 1 < argc; ++index) {
        if (std::string(argv[index]) == "--seconds") {
            seconds = std::max(1, std::atoi(argv[index + 1]));
        }
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quillmere-list-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);

    QuillmereModel::Services services;
    services.dataDirectory = folder;
    services.synchronizeConnections = false;
    services.keychain = std::make_shared<EmptyKeychain>();
    services.defaults = std::make_shared<InMemoryUserDefaults>();
    QuillmereModel model(std::move(services));

    Queue queue;
    // One publication as each tick makes it, before the window exists: the copies a tick makes of the
    // snapshot are the bench's and the model's, and the allocator keeps their pages, so they count before.
    for (int warmUp = 0; warmUp < 2; ++warmUp) {
        queue.progress();
        TransferQueueSnapshot snapshot = queue.snapshot;
        std::unordered_map<UUID, TransferActivity> activity = queue.activity;
        QuillmereModelTestAccess::setTransfers(model, std::move(snapshot));
        QuillmereModelTestAccess::setActivity(model, std::move(activity));
    }
    QCoreApplication::processEvents();
    const double memoryBefore = residentMiB();
    const auto partsBefore = residentPartsMiB();

    // The window's share of a publication starts once the model has taken the new queue (and compared it
    // with the last one, which is the model's own work): connected before the window's list, this slot runs
    // first of those the model's signal reaches.
    auto listStart = Clock::now();
    // The model's own comparison and assignment, in processor time, to leave out of the list's share.
    auto modelStart = threadCPUTime();
    std::chrono::nanoseconds modelProcessor{0};
    QObject::connect(&model, &QuillmereModel::transfersChanged, [&] {
        listStart = Clock::now();
        modelProcessor = threadCPUTime() - modelStart;
    });

    // First frame: from making the window until its list has painted once.
    const auto firstFrameStart = Clock::now();
    AllTransfersWindow::Services windowServices;
    windowServices.pane.actions = std::make_shared<IdleActions>();
    // Quitting closes the window, which deletes it.
    QPointer<AllTransfersWindow> window = new AllTransfersWindow(model, std::move(windowServices));
    window->resize(560, 650);
    window->show();
    QWidget* viewport = window->pane().listView().viewport();
    while (!viewport->isVisible()) {
        QCoreApplication::processEvents();
    }
    viewport->repaint();
    const double firstFrame = milliseconds(Clock::now() - firstFrameStart);

    int resets = 0;
    QObject::connect(&window->pane().listModel(), &QAbstractItemModel::modelReset, [&] { ++resets; });

    std::vector<double> publications;
    std::vector<double> stateChanges;
    // The main thread's processor time of each publication without a state change: what the wall-clock
    // times come to on a machine whose other work takes no turns from this process.
    std::vector<double> processor;
    std::vector<double> wholeRepaints;
    // With the model's own assignment of each snapshot.
    std::vector<double> whole;
    std::vector<double> lateness;
    double memoryPeak = residentMiB();

    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(5);
    auto lastProbe = Clock::now();
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        lateness.push_back(std::max(0.0, milliseconds(now - lastProbe) - 5.0));
        lastProbe = now;
    });

    QScrollBar* scrollBar = window->pane().listView().verticalScrollBar();
    QTimer scroller;
    scroller.setInterval(16);
    QObject::connect(&scroller, &QTimer::timeout, [&] {
        const int next = scrollBar->value() + scrollBar->singleStep() * 3;
        scrollBar->setValue(next > scrollBar->maximum() ? 0 : next);
    });

    int tick = 0;
    const int ticks = seconds * 2;
    QTimer publisher;
    publisher.setInterval(500);
    QObject::connect(&publisher, &QTimer::timeout, [&] {
        ++tick;
        const bool stateChange = tick % 20 == 0;
        // Building the snapshot is the model's refresh, not the list's work.
        queue.progress();
        if (stateChange) {
            queue.changeStates();
        }
        TransferQueueSnapshot snapshot = queue.snapshot;
        std::unordered_map<UUID, TransferActivity> activity = queue.activity;
        // What the scrolling left to repaint is painted first: it is not the publication's.
        QCoreApplication::sendPostedEvents(window, QEvent::UpdateRequest);
        const auto start = Clock::now();
        listStart = start;
        std::chrono::nanoseconds listProcessor{0};
        const auto processorStart = threadCPUTime();
        modelStart = processorStart;
        modelProcessor = std::chrono::nanoseconds{0};
        QuillmereModelTestAccess::setTransfers(model, std::move(snapshot));
        QuillmereModelTestAccess::setActivity(model, std::move(activity));
        // What the publication left to repaint (the rows on screen that changed), painted now.
        QCoreApplication::sendPostedEvents(window, QEvent::UpdateRequest);
        const auto painted = Clock::now();
        listProcessor = threadCPUTime() - processorStart - modelProcessor;
        if (!stateChange) {
            processor.push_back(std::chrono::duration<double, std::milli>(listProcessor).count());
        }
        const double spent = milliseconds(painted - listStart);
        whole.push_back(milliseconds(painted - start));
        (stateChange ? stateChanges : publications).push_back(spent);
        // Beside it, the whole list repainted: every row and control on screen.
        const auto wholeStart = Clock::now();
        viewport->repaint();
        wholeRepaints.push_back(milliseconds(Clock::now() - wholeStart));
        memoryPeak = std::max(memoryPeak, residentMiB());
        if (tick == ticks) {
            QCoreApplication::quit();
        }
        lastProbe = Clock::now();
    });

    probe.start();
    scroller.start();
    publisher.start();
    QApplication::exec();

    const double memoryAdded = memoryPeak - memoryBefore;
    std::printf("publications: %zu, median %.2f ms, p99 %.2f ms, max %.2f ms\n", publications.size(),
                percentile(publications, 0.5), percentile(publications, 0.99), percentile(publications, 1.0));
    std::printf("main-thread processor time per publication: median %.2f ms, p99 %.2f ms\n",
                percentile(processor, 0.5), percentile(processor, 0.99));
    std::printf("whole list repainted after a publication: median %.2f ms, p99 %.2f ms\n",
                percentile(wholeRepaints, 0.5), percentile(wholeRepaints, 0.99));
    std::printf("with the model's assignment: median %.2f ms, p99 %.2f ms\n", percentile(whole, 0.5),
                percentile(whole, 0.99));
    std::printf("100-job changes: %zu, max %.2f ms\n", stateChanges.size(), percentile(stateChanges, 1.0));
    std::printf("probe lateness: p99 %.2f ms, max %.2f ms (%zu fires)\n", percentile(lateness, 0.99),
                percentile(lateness, 1.0), lateness.size());
    std::printf("first frame: %.1f ms\n", firstFrame);
    std::printf("memory added: %.1f MiB\n", memoryAdded);
    std::printf("model resets: %d\n", resets);
    const auto partsAfter = residentPartsMiB();
    std::printf(
        "resident at the end beyond the baseline: %.1f MiB of the process's own, %.1f MiB of mapped files\n",
        partsAfter.first - partsBefore.first, partsAfter.second - partsBefore.second);
    delete window.data();
    std::filesystem::remove_all(folder);
    return 0;
}

} // namespace
} // namespace quillmere

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    return quillmere::run(argc, argv);
}
