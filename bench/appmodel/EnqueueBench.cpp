// One download request for 10,000 selected entries: how long it holds the main thread (its CPU time: the
// jobs, the matched count, the log line and the refresh; the queue's work on the pool does not count) and
// how many times the queue is saved for it.
#include "ModelBench.h"
#include "QuillmereCore/CancellationError.h"

#include <QCoreApplication>
#include <cstdio>
#include <unistd.h>

namespace quillmere::bench {
namespace {

// run() judges its targets over five requests of this size: the median of the CPU times and the
// highest of the save counts.
constexpr int entryCount = 10'000;
constexpr int requests = 5;

// Never runs: the coordinator is not started.
class IdleWorker final : public TransferWorker {
public:
    DownloadResult run(const TransferJob&, const ConnectionProfile&, const DownloadProgressHandler&,
                       std::stop_token) override {
        // Fills the worker slot of the services; if it were called after all, the attempt would
        // end as cancelled instead of passing for a download.
        throw CancellationError();
    }
};

std::vector<RemoteEntry> selection() {
    std::vector<RemoteEntry> entries;
    entries.reserve(entryCount);
    for (int index = 0; index < entryCount; ++index) {
        RemoteEntry entry;
        entry.name = "file-" + std::to_string(index) + ".bin";
        entry.path = "/srv/data/" + entry.name;
        // Every tenth entry is a folder, so the 10,000 entries are 1,000 directories and 9,000
        // files.
        entry.kind = index % 10 == 0 ? RemoteEntryKind::directory : RemoteEntryKind::file;
        entry.byteCount = 1'000'000 + index;
        entry.modificationDate = Date{700000000 + static_cast<double>(index)};
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The pid and the request number keep the folders of parallel runs and of successive requests
// apart under /dev/shm. Without that directory the folder is Downloads inside `fallback`. The
// error_code overload turns a failed look-up into false rather than an exception.
std::filesystem::path downloadFolder(const std::filesystem::path& fallback, int request) {
    std::filesystem::path folder = fallback / "Downloads";
    std::error_code error;
    if (std::filesystem::is_directory("/dev/shm", error)) {
        folder = std::filesystem::path("/dev/shm") /
                 ("quillmere-enqueue-bench-" + std::to_string(::getpid()) + "-" + std::to_string(request));
    }
    std::filesystem::create_directories(folder);
    return folder;
}

int run() {
    const std::vector<RemoteEntry> entries = selection();
    std::vector<double> mainThread;
    std::vector<double> wall;
    int saves = 0;
    std::error_code ignored;
    for (int request = 0; request < requests; ++request) {
        // Services, store and model are built anew for each request, so none sees the jobs or the
        // save count of the one before. The model is declared after `bench` and is therefore
        // destroyed before the data folder is removed.
        BenchServices bench;
        ConnectionProfile profile;
        profile.id = UUID::random();
        profile.name = "Server";
        profile.host = "files.example.com";
        profile.username = "ann";
        profile.credentialID = UUID::random();
        const ConnectionInstance instance(UUID::random(), profile, 2);
        TransferQueueSnapshot stored = TransferQueueSnapshot::empty();
        stored.instances.push_back(instance);
        const auto store = std::make_shared<MemoryQueueStore>(stored);
        bench.services.queueStore = store;
        bench.services.worker = std::make_shared<IdleWorker>();
        QuillmereModel model(bench.services);
        // The engine makes and syncs a staging folder per job on the pool; on a memory-backed folder that
        // costs little, so the run measures the request, not the disk.
        const std::filesystem::path downloads = downloadFolder(bench.folder, request);

        // Both clocks start once the model and the folder exist, so their set-up is not measured.
        const auto cpuStart = threadCPUTime();
        const auto wallStart = std::chrono::steady_clock::now();
        std::size_t queued = 0;
        // The lambda captures nothing and takes what it uses as parameters, which live in the
        // coroutine's frame; its references point at variables that outlast runToEnd().
        runToEnd([](QuillmereModel& model, const std::vector<RemoteEntry>& entries, UUID instanceID,
                    std::filesystem::path downloads, std::size_t& queued) -> QCoro::Task<> {
            const std::vector<UUID> ids =
                co_await model.enqueue(entries, instanceID, downloads, std::nullopt);
            queued = ids.size();
        }(model, entries, instance.id, downloads, queued));
        mainThread.push_back(std::chrono::duration<double, std::milli>(threadCPUTime() - cpuStart).count());
        wall.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count());
        // The figures count only if all 10,000 entries became jobs, both in the returned ids and
        // in the model's list. Otherwise the run ends with status 2, which tells it apart from the
        // 1 of a missed target.
        if (queued != entries.size() || model.transfers().jobs.size() != entries.size()) {
            std::fprintf(stderr, "the request queued %zu jobs\n", queued);
            return 2;
        }
        // The worst request decides: saves of 1, 1, 2, 1 and 1 give 2 and miss the target.
        saves = std::max(saves, store->saves());
        std::filesystem::remove_all(downloads, ignored);
    }
    const Summary cpu = summarize(mainThread);
    std::printf("one download request for %d selected entries (%d requests, each into a fresh queue)\n",
                entryCount, requests);
    std::printf("  main-thread time: %s (target: <= 50 ms)\n", describe(cpu).c_str());
    std::printf("  wall time:        %s\n", describe(summarize(wall)).c_str());
    std::printf("  queue saves per request: %d (target 1)\n", saves);
    const bool met = cpu.median <= 50 && saves == 1;
    std::printf("%s\n", met ? "targets met" : "TARGETS NOT MET");
    return met ? 0 : 1;
}

} // namespace
} // namespace quillmere::bench

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    return quillmere::bench::run();
}
