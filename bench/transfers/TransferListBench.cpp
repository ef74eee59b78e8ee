// The All Transfers window over 10,000 jobs of 4 connections (16 transferring, 100 waiting to retry, 300
// needing attention, 2,000 completed, the rest queued). A new snapshot is published every 0.5 s, every 10 s
// 100 jobs change state, and the list scrolls throughout. Each snapshot is copied on the pool and published
// on the main thread once there, as the model's refresh does. Reports the main-thread time of each
// publication (the list's diff and the repaint of what it changed on screen, beyond the model's assignment of
// the snapshot) as wall-clock time and as the main thread's processor time (which other processes on a busy
// machine inflate less); beside it, the time to repaint the whole list once more; the lateness of a 5 ms
// probe timer, the first frame, the model resets seen, and the memory the window adds: the resident size
// beyond that of the same process after the same publications without the window (split at the end into
// the process's own memory and pages of mapped files), and the growth of what is allocated and not freed.
// Then Clear Finished over the 2,000 completed jobs, through the model's real coordinator.
//
//     QT_QPA_PLATFORM=offscreen quillmere-transfer-list-bench [--seconds 60]

#include "ModelBench.h"
#include "QuillmereCore/AllocatorTuning.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Transfers/AllTransfersWindow.h"
#include "QuillmereUI/Transfers/ModelTransferActions.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferListView.h"
#include "support/ui/QuillmereModelTestAccess.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <malloc.h>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace quillmere {
namespace {

using bench::percentile;
using bench::threadCPUTime;

using Clock = std::chrono::steady_clock;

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

// The application's actions, counting the removals that have ended (each with the model's refresh that
// follows it): Clear Finished is over when all of them are, which can be after the list has emptied.
class CountingActions final : public TransferActions {
public:
    explicit CountingActions(QuillmereModel& model) : actions_(model) {}

    QCoro::Task<> pause(UUID jobID) override { return actions_.pause(jobID); }
    QCoro::Task<> resume(UUID jobID) override { return actions_.resume(jobID); }
    QCoro::Task<> remove(UUID jobID) override {
        co_await actions_.remove(jobID);
        ++removed;
        if (removalEnded) {
            removalEnded();
        }
    }
    QCoro::Task<> restart(UUID jobID) override { return actions_.restart(jobID); }
    QCoro::Task<> move(UUID jobID, std::optional<UUID> before) override {
        return actions_.move(jobID, before);
    }
    QCoro::Task<> setConcurrencyLimit(std::int64_t limit, UUID instanceID) override {
        return actions_.setConcurrencyLimit(limit, instanceID);
    }
    QCoro::Task<> locateDestination(TransferJob job, QWidget* window) override {
        return actions_.locateDestination(std::move(job), window);
    }

    std::size_t removed = 0;
    // Told after each removal, once it has ended.
    std::function<void()> removalEnded;

private:
    ModelTransferActions actions_;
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

// A copy of the queue made on the pool, as the model's refresh takes the engine's snapshot there: its memory
// comes from a pool thread's arena, apart from the window's.
TransferQueueSnapshot copiedOnPool(const TransferQueueSnapshot& snapshot) {
    std::promise<TransferQueueSnapshot> copy;
    std::future<TransferQueueSnapshot> copied = copy.get_future();
    applicationThreadPool().start([&] { copy.set_value(snapshot); });
    return copied.get();
}

// What the program has allocated and not freed, in MiB: the allocator's pages less what it keeps free.
double allocatedMiB() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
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

// The queue's jobs in the model's real coordinator, through the queue's own calls: every job appended in one
// commit, then the completed ones claimed and completed one commit each, as downloads would. Their
// destination is `downloads`, a real folder, so that removing a completed job syncs it as it would at home.
void fillCoordinator(TransferQueue& coordinatorQueue, const TransferQueueSnapshot& snapshot,
                     const std::filesystem::path& downloads) {
    const URL folder = URL::fileURL(downloads.string(), true);
    std::vector<TransferJob> requests;
    std::unordered_set<UUID> others;
    for (const ConnectionInstance& instance : snapshot.instances) {
        coordinatorQueue.addInstance(ConnectionInstance(instance.id, instance.profile, 16));
    }
    for (const TransferJob& job : snapshot.jobs) {
        DownloadDestination destination = job.destination;
        destination.directory = folder;
        TransferJob request =
            TransferJob::make(job.connectionInstanceID, job.remotePath, destination, job.remoteVersion);
        request.id = job.id;
        if (!job.state.is(TransferState::Case::completed)) {
            others.insert(job.id);
        }
        requests.push_back(std::move(request));
    }
    coordinatorQueue.appendJobs(requests);
    // Claimed as many at a time as the connections' limits allow, until none is left to claim.
    for (auto attempts = coordinatorQueue.claimAttempts(Date::now(), {}, others); !attempts.empty();
         attempts = coordinatorQueue.claimAttempts(Date::now(), {}, others)) {
        for (const TransferAttempt& attempt : attempts) {
            const RemoteFileVersion version = *attempt.job.remoteVersion;
            coordinatorQueue.completeWithProgress(
                attempt.job.id, attempt.id, version.byteCount, version,
                folder.appendingPathComponent(attempt.job.destination.preferredFileName, false),
                std::nullopt);
        }
    }
}

// Clear Finished in a new All Transfers window whose actions are the application's: each completed job is
// removed from the real coordinator's queue (one commit each), and each removal ends with the model's
// refresh. Reports the time from the click until the list holds no completed job and every removal, with
// its refresh, has ended.
void clearFinished(QuillmereModel& model, const std::filesystem::path& downloads) {
    std::filesystem::create_directories(downloads);
    Queue fresh;
    fillCoordinator(model.coordinator()->queue(), fresh.snapshot, downloads);
    QuillmereModelTestAccess::setTransfers(model, model.coordinator()->queue().snapshot());
    const auto completed = static_cast<std::size_t>(
        std::count_if(model.transfers().jobs.begin(), model.transfers().jobs.end(),
                      [](const TransferJob& job) { return job.state.is(TransferState::Case::completed); }));
    const std::size_t total = model.transfers().jobs.size();

    AllTransfersWindow::Services services;
    const auto actions = std::make_shared<CountingActions>(model);
    services.pane.actions = actions;
    QPointer<AllTransfersWindow> window = new AllTransfersWindow(model, std::move(services));
    window->resize(560, 650);
    window->show();
    while (!window->pane().listView().viewport()->isVisible()) {
        QCoreApplication::processEvents();
    }
    const TransferListModel& list = window->pane().listModel();
    auto* button = window->findChild<QPushButton*>(QStringLiteral("transfers-clear-finished"));
    QEventLoop loop;
    int publications = 0;
    std::optional<double> emptied;
    const auto finished = [&] {
        return list.completedCount() == 0 && actions->removed == completed;
    };
    const auto start = Clock::now();
    // Connected after the list: the list has taken each publication when this runs.
    QObject::connect(&model, &QuillmereModel::transfersChanged, &loop, [&] {
        ++publications;
        if (list.completedCount() == 0 && !emptied) {
            emptied = std::chrono::duration<double>(Clock::now() - start).count();
        }
        if (finished()) {
            loop.quit();
        }
    });
    actions->removalEnded = [&] {
        if (finished()) {
            loop.quit();
        }
    };
    QTimer::singleShot(std::chrono::minutes(10), &loop, &QEventLoop::quit);

    const auto processorStart = threadCPUTime();
    button->click();
    loop.exec();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double processor = std::chrono::duration<double>(threadCPUTime() - processorStart).count();
    std::printf("clear finished: %zu completed of %zu jobs removed through the coordinator in %.2f s "
                "(%.2f ms a job; the list empty after %.2f s), %d publications, main-thread processor time "
                "%.2f s%s\n",
                completed - list.completedCount(), total, seconds,
                seconds * 1000.0 / static_cast<double>(std::max<std::size_t>(completed, 1)),
                emptied.value_or(seconds), publications, processor,
                finished() ? "" : " (stopped after 10 minutes)");
    delete window.data();
}

int run(int argc, char** argv) {
    bench::BenchServices bench;
    QuillmereModel model(std::move(bench.services));

    Queue queue;
    int seconds = 60;
    for (int index = 1; index + 1 < argc; ++index) {
        if (std::string(argv[index]) == "--seconds") {
            seconds = std::max(1, std::atoi(argv[index + 1]));
        }
    }
    const int ticks = seconds * 2;
    // As many publications as the run makes, made as each tick makes them, before the window exists: the
    // copies of the snapshot that a publication makes (the bench's and the model's) and what the allocator
    // keeps of them between publications are not the window's, so they count before it.
    const double memoryAtStart = residentMiB();
    double memoryWithoutWindow = memoryAtStart;
    for (int publication = 0; publication < ticks; ++publication) {
        queue.progress();
        TransferQueueSnapshot snapshot = copiedOnPool(queue.snapshot);
        std::unordered_map<UUID, TransferActivity> activity = queue.activity;
        QuillmereModelTestAccess::setTransfers(model, std::move(snapshot));
        QuillmereModelTestAccess::setActivity(model, std::move(activity));
        QCoreApplication::processEvents();
        memoryWithoutWindow = std::max(memoryWithoutWindow, residentMiB());
    }
    const double memoryBefore = residentMiB();
    const auto partsBefore = residentPartsMiB();
    const double allocatedBefore = allocatedMiB();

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
    double allocatedPeak = allocatedMiB();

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
    // A tick's publication, once its snapshot is copied: timed from here.
    const auto publish = [&](TransferQueueSnapshot snapshot,
                             std::unordered_map<UUID, TransferActivity> activity, bool stateChange,
                             bool last) {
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
        // Beside it, the whole list repainted: every row and control on screen. The bench's own work, so
        // the probe does not count it late.
        const auto wholeStart = Clock::now();
        viewport->repaint();
        const auto wholeTime = Clock::now() - wholeStart;
        wholeRepaints.push_back(milliseconds(wholeTime));
        lastProbe += wholeTime;
        memoryPeak = std::max(memoryPeak, residentMiB());
        allocatedPeak = std::max(allocatedPeak, allocatedMiB());
        if (last) {
            QCoreApplication::quit();
        }
    };

    QTimer publisher;
    publisher.setInterval(500);
    QObject::connect(&publisher, &QTimer::timeout, [&] {
        ++tick;
        const bool stateChange = tick % 20 == 0;
        const bool last = tick == ticks;
        if (last) {
            publisher.stop();
        }
        queue.progress();
        if (stateChange) {
            queue.changeStates();
        }
        // The model's refresh takes the engine's snapshot on the pool and publishes it on the main thread
        // once it is there. The queue changes again only at the next tick, long after the copy.
        applicationThreadPool().start([&, stateChange, last] {
            QMetaObject::invokeMethod(
                window,
                [&publish, stateChange, last, snapshot = queue.snapshot,
                 activity = queue.activity]() mutable {
                    publish(std::move(snapshot), std::move(activity), stateChange, last);
                },
                Qt::QueuedConnection);
        });
    });

    probe.start();
    scroller.start();
    publisher.start();
    QApplication::exec();
    // The publisher stopped itself at its last tick.
    probe.stop();
    scroller.stop();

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
    std::printf("memory added: %.1f MiB (before the window, the same publications took the resident size "
                "from %.1f to %.1f MiB at most)\n",
                memoryAdded, memoryAtStart, memoryWithoutWindow);
    std::printf("allocated and not freed, added at most: %.1f MiB\n", allocatedPeak - allocatedBefore);
    std::printf("model resets: %d\n", resets);
    const auto partsAfter = residentPartsMiB();
    std::printf(
        "resident at the end beyond the baseline: %.1f MiB of the process's own, %.1f MiB of mapped files\n",
        partsAfter.first - partsBefore.first, partsAfter.second - partsBefore.second);
    delete window.data();
    std::fflush(stdout);
    clearFinished(model, bench.folder / "Downloads");
    return 0;
}

} // namespace
} // namespace quillmere

int main(int argc, char** argv) {
    // As the application does.
    quillmere::tuneAllocatorForTransfers();
    QApplication application(argc, argv);
    return quillmere::run(argc, argv);
}
