// The refresh that feeds every view, over a queue of 10,000 jobs in 16 connection instances while one job
// progresses: how long it holds the main thread (its CPU time, so waiting for the pool does not count), with
// and without 1,000 promise waiters, and whether it signals anything when nothing changed.
#include "ModelBench.h"
#include "QuillmereCore/CancellationError.h"
#include "support/ui/QuillmereModelTestAccess.h"

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <thread>

namespace quillmere::bench {
namespace {

using namespace std::chrono_literals;

constexpr int jobCount = 10'000;
constexpr int instanceCount = 16;
constexpr int measuredRefreshes = 200;
constexpr int waiterCount = 1'000;
// 1 GiB. At 64 KiB a report the worker needs 16,384 reports, more than 160 seconds of 10 ms
// sleeps, to come near it.
constexpr std::uint64_t fileSize = 1ull << 30;

// Reports progress every 10 ms until its attempt is stopped.
class ProgressingWorker final : public TransferWorker {
public:
    DownloadResult run(const TransferJob& job, const ConnectionProfile&,
                       const DownloadProgressHandler& progress, std::stop_token stop) override {
        std::uint64_t bytes = 0;
        while (!stop.stop_requested()) {
            // Stops one byte short of the full size, so however long the run lasts, the reports
            // describe an unfinished download.
            bytes = std::min(bytes + 65'536, fileSize - 1);
            progress(DownloadProgress{bytes, "Downloading", job.remoteVersion, std::nullopt, false});
            // The benchmark's main thread polls this counter while the attempt runs elsewhere,
            // hence the atomic.
            reports.fetch_add(1);
            sleepCancellable(10ms, stop);
        }
        // The loop is left on a stop request, so the attempt ends as cancelled and not as a
        // finished download.
        throw CancellationError();
    }
    std::atomic<int> reports{0};
};

// Builds the queue that the store starts with and hands back the id of its one unfinished job
// through `progressingJob`.
TransferQueueSnapshot largeQueue(UUID& progressingJob) {
    TransferQueueSnapshot queue = TransferQueueSnapshot::empty();
    for (int index = 0; index < instanceCount; ++index) {
        ConnectionProfile profile;
        profile.id = UUID::random();
        profile.name = "Server " + std::to_string(index);
        profile.host = "files" + std::to_string(index) + ".example.com";
        profile.username = "ann";
        profile.credentialID = UUID::random();
        queue.instances.emplace_back(UUID::random(), profile, 1);
    }
    const URL folder = URL::fileURL("/home/ann/Downloads", true);
    for (int index = 0; index < jobCount; ++index) {
        const std::string name = "file-" + std::to_string(index) + ".bin";
        // The jobs go round the instances, which gives each of the 16 instances 625 of the 10,000
        // jobs.
        TransferJob job =
            TransferJob::make(queue.instances[index % instanceCount].id, "/srv/data/" + name,
                              DownloadDestination{folder, std::nullopt, name},
                              RemoteFileVersion{fileSize, Date{700000000}}, RemoteEntryKind::file);
        // The last job, index 9,999, keeps the state that make() gave it and is the one left to
        // run; it belongs to instance 15 (9,999 % 16). The 9,999 others are completed with all
        // their bytes durable.
        if (index + 1 < jobCount) {
            job.durableByteCount = fileSize;
            job.state = TransferState::completed(folder.appendingPathComponent(name));
        } else {
            progressingJob = job.id;
        }
        queue.jobs.push_back(std::move(job));
    }
    return queue;
}

// A nested event loop keeps timers and queued calls flowing for the duration; a plain sleep would
// hold them up on the main thread.
void runEventsFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Measured {
    Summary mainThread;
    Summary wall;
    // The sum of three different signals over the whole measurement, those that arrive during the
    // gaps included.
    int signals = 0;
};

Measured measure(QuillmereModel& model, int refreshes, std::chrono::milliseconds gap) {
    int signals = 0;
    const auto count = [&] {
        ++signals;
    };
    // Owns the three connections. It is declared after `signals` and so destroyed before it, which
    // cuts the connections before the counter they write to is gone, and a later measurement
    // starts with its own.
    QObject context;
    QObject::connect(&model, &QuillmereModel::transfersChanged, &context, count);
    QObject::connect(&model, &QuillmereModel::activityChanged, &context, count);
    QObject::connect(&model, &QuillmereModel::profilesChanged, &context, count);
    std::vector<double> cpu;
    std::vector<double> wall;
    for (int index = 0; index < refreshes; ++index) {
        const auto cpuStart = threadCPUTime();
        const auto wallStart = std::chrono::steady_clock::now();
        runToEnd(model.refresh());
        cpu.push_back(std::chrono::duration<double, std::milli>(threadCPUTime() - cpuStart).count());
        wall.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count());
        // The gap lies outside both clocks. At 20 ms it leaves room for about two reports of the
        // worker, so the next refresh has a change to find.
        if (gap > 0ms) {
            runEventsFor(gap);
        }
    }
    return Measured{summarize(cpu), summarize(wall), signals};
}

int run() {
    BenchServices bench;
    UUID progressing;
    const auto store = std::make_shared<MemoryQueueStore>(largeQueue(progressing));
    const auto worker = std::make_shared<ProgressingWorker>();
    bench.services.queueStore = store;
    bench.services.worker = worker;
    QuillmereModel model(bench.services);
    // Held for the loop: a range over a member of the loaded temporary would outlive it.
    const auto loaded = store->load();
    for (const ConnectionInstance& instance : loaded->instances) {
        model.claimWindow(instance.id);
    }
    model.coordinator()->start(false);
    // Three reports prove that the job is running before anything is measured; the event loop
    // keeps turning while this waits.
    while (worker->reports.load() < 3) {
        runEventsFor(10ms);
    }
    measure(model, 20, 20ms); // warm-up

    const Measured plain = measure(model, measuredRefreshes, 20ms);
    // All the waiters wait for the one job that the worker never finishes, so they stay in place
    // for the whole measurement. What `waiting` takes beyond `plain` is their cost, which is why
    // `plain` has to be measured before they are added.
    for (int index = 0; index < waiterCount; ++index) {
        QuillmereModelTestAccess::addPromiseWaiter(
            model, UUID::random(),
            PromiseWaiter{progressing, std::make_shared<Continuation<URL>>(), std::chrono::nanoseconds(0)});
    }
    const Measured waiting = measure(model, measuredRefreshes, 20ms);

    // The worker must stop first, and its last state must be published, before the idle
    // measurement begins; otherwise leftover progress would count as a signal without a change.
    model.coordinator()->shutdown();
    measure(model, 3, 0ms); // publishes the stopped job's last state
    const Measured idle = measure(model, 50, 0ms);

    std::printf("refresh, %d jobs over %d instances, one progressing (%d refreshes, 20 ms apart)\n", jobCount,
                instanceCount, measuredRefreshes);
    std::printf("  main-thread time:          %s (target: median <= 5 ms)\n",
                describe(plain.mainThread).c_str());
    std::printf("  wall time:                 %s\n", describe(plain.wall).c_str());
    std::printf("  change signals:            %d\n", plain.signals);
    std::printf("  with %d promise waiters: %s\n", waiterCount, describe(waiting.mainThread).c_str());
    std::printf("  waiters add (median):      %.3f ms (target <= 2 ms)\n",
                waiting.mainThread.median - plain.mainThread.median);
    std::printf("  nothing changing: %d change signals over 50 refreshes (target 0); main thread %s\n",
                idle.signals, describe(idle.mainThread).c_str());
    std::printf("  queue saves during the run: %d\n", store->saves());
    // With medians of 3.0 ms plain and 4.5 ms waiting, the waiters add 1.5 ms and both time
    // targets are met; 5.5 ms waiting would add 2.5 ms and fail. A single signal in the idle
    // measurement fails the run too.
    const bool met = plain.mainThread.median <= 5 &&
                     waiting.mainThread.median - plain.mainThread.median <= 2 && idle.signals == 0;
    std::printf("%s\n", met ? "targets met" : "TARGETS NOT MET");
    return met ? 0 : 1;
}

} // namespace
} // namespace quillmere::bench

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    return quillmere::bench::run();
}
