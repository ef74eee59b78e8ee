/*
 * Supplies the model benchmarks with silent services, a queue store in memory, and helpers that
 * drive a coroutine and time it. A benchmark constructs BenchServices, adds its own queue store
 * and worker, and builds the model from the result; the model has to go first, because the
 * BenchServices destructor deletes the data folder. runToEnd() turns a coroutine into a blocking
 * call on the event loop. threadCPUTime() is read before and after that call, and the differences,
 * in milliseconds, pass through summarize() and describe() to be printed.
 */
#include "ModelBench.h"

#include "QuillmereCore/UserDefaults.h"

#include <QEventLoop>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace quillmere::bench {

namespace {

// Nothing is kept: add() reports success, yet a later copyMatching() still finds no item.
class EmptyKeychain final : public KeychainBackend {
public:
    KeychainCopyResult copyMatching(const KeychainQuery&, std::stop_token) override {
        KeychainCopyResult result;
        result.status = keychainStatus::itemNotFound;
        return result;
    }
    KeychainStatus update(const KeychainQuery&, const KeychainItemValue&, std::stop_token) override {
        return keychainStatus::itemNotFound;
    }
    KeychainStatus add(const KeychainQuery&, const KeychainItemValue&, std::stop_token) override {
        return keychainStatus::success;
    }
    KeychainStatus remove(const KeychainQuery&, std::stop_token) override { return keychainStatus::success; }
    KeychainAccountsResult accounts(const KeychainQuery&, const std::string&, std::stop_token) override {
        return {};
    }
    KeychainStatus removeStoredBy(const KeychainQuery&, const std::string&, std::stop_token) override {
        return keychainStatus::itemNotFound;
    }
};

class SilentNetwork final : public NetworkMonitor {
public:
    void start(Handler) override {}
    void cancel() override {}
};

class SilentLog final : public SystemLog {
public:
    void write(LogLevel, std::string_view, std::string_view, const std::source_location&) override {}
};

} // namespace

BenchServices::BenchServices() {
    // mkdtemp() fills in the placeholder within the string itself, so `pattern` holds the real
    // path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    folder = pattern;
    services.dataDirectory = folder;
    services.synchronizeConnections = false;
    services.keychain = std::make_shared<EmptyKeychain>();
    services.defaults = std::make_shared<InMemoryUserDefaults>();
    services.network = std::make_shared<SilentNetwork>();
    services.logSink = std::make_shared<SilentLog>();
}

BenchServices::~BenchServices() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::optional<TransferQueueSnapshot> MemoryQueueStore::load() {
    std::lock_guard lock(mutex_);
    return stored_;
}

void MemoryQueueStore::save(const TransferQueueSnapshot& snapshot) {
    std::lock_guard lock(mutex_);
    // The count rises under the same lock that replaces the snapshot, so saves() can be asked
    // while another thread is saving.
    stored_ = snapshot;
    ++saves_;
}

int MemoryQueueStore::saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
}

void runToEnd(QCoro::Task<> task) {
    bool done = false;
    QEventLoop loop;
    // The returned task is dropped at the end of this statement while the coroutine may still be
    // suspended. The lambda therefore captures nothing: `task` is moved into the coroutine's
    // frame, and `done` and `loop` live on until exec() returns.
    [](QCoro::Task<> task, bool& done, QEventLoop& loop) -> QCoro::Task<> {
        co_await task;
        done = true;
        loop.quit();
    }(std::move(task), done, loop);
    // A task that finishes without suspending has called quit() before exec(), where it has no
    // effect; entering the loop then would block for good.
    if (!done) {
        loop.exec();
    }
}

std::chrono::nanoseconds threadCPUTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Needs at least one value. The index is cut down, not rounded: of 5 values the median is at index
// 2 and the p90 at index 3 (0.9 * 4 = 3.6).
Summary summarize(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double fraction) {
        return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
    };
    return Summary{at(0.5), at(0.9), values.back()};
}

std::string describe(const Summary& summary) {
    char text[128];
    std::snprintf(text, sizeof text, "median %.3f ms, p90 %.3f ms, max %.3f ms", summary.median, summary.p90,
                  summary.maximum);
    return text;
}

} // namespace quillmere::bench
