/*
 * Runs download attempts against a fake server and keeps what they report, for tests to compare. A
 * test adds remote items, builds a job with fileJob or folderJob and calls run, which makes a new
 * worker from the settings as they stand, so a change to them takes effect at the next run.
 * Reports and steps gather across the runs of a test and are not cleared between them. manifestOf
 * reads back what an attempt recorded on disk.
 */
#pragma once

#include "QuillmereTransfers/Disk/WorkArea/DownloadTestSupport.h"
#include "QuillmereTransfers/Download/DownloadWorker.h"
#include "support/FakeRemoteSession.h"

#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <vector>

// The download worker's fixture: a fake server, a manual clock, a destination folder, and the reports and
// staging steps of the attempts run.
namespace quillmere::testing {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MiB = 1'048'576;
inline const Date serverDate{700000000.5};

// Keeps every report; the worker calls it on the attempt's thread.
class ProgressLog {
public:
    DownloadProgressHandler handler() {
        return [this](const DownloadProgress& progress) {
            std::lock_guard lock(mutex_);
            reports_.push_back(progress);
            if (onReport_) {
                // The callback runs with the mutex held, so it must not call reports() or
                // phases(): both lock the same non-recursive mutex.
                onReport_(progress);
            }
        };
    }
    std::vector<DownloadProgress> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::vector<std::string> phases() const {
        std::vector<std::string> result;
        for (const auto& report : reports()) {
            result.push_back(report.phase);
        }
        return result;
    }
    std::function<void(const DownloadProgress&)> onReport_;

private:
    mutable std::mutex mutex_;
    std::vector<DownloadProgress> reports_;
};

class DownloadWorkerTests : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    fs::path destination = directory / "Downloads";
    std::shared_ptr<FakeRemoteServer> server = std::make_shared<FakeRemoteServer>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    DownloadWorkerSettings settings;
    ProgressLog progress;
    std::vector<StagingStep> steps;

    void SetUp() override {
        fs::create_directory(destination);
        settings.clock = clock;
        // With a zero interval a checkpoint is due although the manual clock stands still; tests
        // about grouped saves set a longer one.
        settings.checkpointInterval = std::chrono::nanoseconds(0);
        settings.observer = [this](StagingStep step) {
            steps.push_back(step);
        };
    }

    DownloadWorker worker() const { return DownloadWorker(server->connector(), settings); }

    TransferJob fileJob(const std::string& remotePath, std::string name, bool withVersion = true) {
        std::optional<RemoteFileVersion> version;
        if (withVersion) {
            // This look-up opens a session of its own, which comes before the attempt's in
            // server->sessions(). The entry must carry a size.
            const RemoteEntry entry = server->connect()->attributes(remotePath);
            version = RemoteFileVersion{*entry.byteCount, entry.modificationDate};
        }
        return downloadJob(destination, remotePath, std::move(name), RemoteEntryKind::file, version);
    }
    TransferJob folderJob(const std::string& remotePath, std::string name) {
        return downloadJob(destination, remotePath, std::move(name), RemoteEntryKind::directory);
    }

    DownloadResult run(const TransferJob& job, std::stop_token stop = {}) {
        return worker().run(job, ConnectionProfile(), progress.handler(), stop);
    }
    // Runs the attempt on a thread of its own, for tests that act while it waits.
    std::future<DownloadResult> start(const TransferJob& job, std::stop_token stop) {
        // The job is captured by value, so the caller's may go; the fixture is captured by pointer
        // and must outlive the attempt.
        return std::async(std::launch::async, [this, job, stop] { return run(job, stop); });
    }

    DownloadManifest manifestOf(const TransferJob& job) {
        return newestRecord(pathOf(DownloadWorkArea::stagingFolder(job.id, folderURL(destination)))).value();
    }
};

template <typename Error>
Error errorOf(std::future<DownloadResult>& attempt) {
    try {
        attempt.get();
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& other) {
        // Another kind of error is noted and thrown on, so the test ends with what really
        // happened.
        ADD_FAILURE() << "another error: " << other.what();
        throw;
    }
    ADD_FAILURE() << "no error";
    throw std::logic_error("no error");
}

} // namespace quillmere::testing
