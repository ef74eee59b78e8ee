#include "FileSystemDownloadSupport.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereEndToEnd/EndToEndTestSupport.h"
#include "QuillmereTransfers/Download/DownloadWorker.h"
#include "support/LogRecorder.h"
#include "support/TestServers.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <stop_token>

// Folders downloaded from the test sshd the way the application downloads them: files of several chunks in
// parallel lanes, the checkpoints on a thread of their own at the application's interval, onto each kind of
// disk people download to.
namespace quillmere::testing {

void PrintTo(FileSystemKind kind, std::ostream* out) {
    *out << testName(kind);
}

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1'048'576;
constexpr int runsInARow = 3;

// Several-chunk files that lanes copy at once, one whose last chunk ends well inside a cluster, and small
// files that end inside a cluster of FAT (sizes from 2,049 to 4,095 bytes), one of them in a subfolder.
const std::map<std::string, std::uint64_t> servedFiles = {
    {"a.bin", 3 * MiB},        {"b.bin", 3 * MiB},        {"c.bin", 3 * MiB},
    {"d.bin", 3 * MiB},        {"e.bin", 3 * MiB},        {"f.bin", 3 * MiB},
    {"g.bin", 3 * MiB},        {"h.bin", 3 * MiB},        {"tail.bin", 2 * MiB + 12'345},
    {"small/2049.bin", 2'049}, {"small/3000.bin", 3'000}, {"small/4095.bin", 4'095},
};

std::string bytesFor(const std::string& name, std::uint64_t size) {
    std::mt19937_64 random(std::hash<std::string>{}(name));
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

std::set<std::string> visibleNamesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        if (const std::string name = item.path().filename().string(); !name.starts_with(".")) {
            names.insert(name);
        }
    }
    return names;
}

// The files below `folder` that differ from the served ones, or are missing or extra.
std::vector<std::string> differencesFromServed(const fs::path& folder) {
    std::vector<std::string> differences;
    std::set<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.is_regular_file()) {
            found.insert(fs::relative(item.path(), folder).string());
        }
    }
    for (const auto& [name, size] : servedFiles) {
        if (!found.erase(name)) {
            differences.push_back(name + " is missing");
        } else if (readFile(folder / name) != bytesFor(name, size)) {
            differences.push_back(name + " differs");
        }
    }
    for (const std::string& extra : found) {
        differences.push_back(extra + " was not served");
    }
    return differences;
}

class SFTPFolderDownloads : public ::testing::TestWithParam<FileSystemKind>, protected OnMountedFileSystem {
protected:
    ServedScratchFolder scratch{"lanes"};
    SSHServerConnection connection;
    std::shared_ptr<LogRecorder> log = LogRecorder::make();
    DownloadWorkerSettings settings; // the application's checkpoint interval and lanes

    void SetUp() override {
        mount(GetParam(), "SFTP" + testName(GetParam()));
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const auto& [name, size] : servedFiles) {
            scratch.writeFile(fs::path("ftree") / name, bytesFor(name, size));
        }
        settings.logger = log->logger("downloads");
    }

    TransferJob folderJob() const {
        return TransferJob::make(
            UUID::random(), scratch.remotePath(TestServer::sshd, "ftree"),
            DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, "ftree"},
            std::nullopt, RemoteEntryKind::directory);
    }

    DownloadResult run(const TransferJob& job, const DownloadProgressHandler& progress = {},
                       std::stop_token stop = {}) {
        return DownloadWorker(connection.connect, settings)
            .run(
                job, connection.profile, progress ? progress : [](const DownloadProgress&) {},
                std::move(stop));
    }

    // Runs `job` to its end, which must be the served folder published under its own name, byte for byte,
    // with nothing beside it in the download folder.
    void expectPublishedWhole(const TransferJob& job) {
        DownloadResult result;
        try {
            result = run(job);
        } catch (const std::exception& error) {
            FAIL() << "the download stopped: " << error.what()
                   << "\nthe download folder holds:" << describeFolder(destination);
        }
        const fs::path published = destination / "ftree";
        EXPECT_EQ(result.destination.fileSystemPath(), published.string());
        EXPECT_EQ(differencesFromServed(published), std::vector<std::string>{});
        EXPECT_EQ(visibleNamesIn(destination), std::set<std::string>{"ftree"})
            << "the download folder holds:" << describeFolder(destination);
    }
};

// Nobody touches anything: every run completes under the folder's own name, byte for byte, and leaves
// nothing beside it. The disk is emptied between runs, so that each starts as the first did.
TEST_P(SFTPFolderDownloads, AFolderOfSeveralChunkFilesArrivesWholeRunAfterRun) {
    for (int attempt = 1; attempt <= runsInARow; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        expectPublishedWhole(folderJob());
        fs::remove_all(destination / "ftree");
    }
    EXPECT_EQ(log->messages(LogLevel::error), std::vector<std::string>{});
}

// Paused with part of the folder durable (some files complete, others partly written), then resumed in the
// same run: the download goes on in its partial folder, completes, and the pause is logged as no failure.
TEST_P(SFTPFolderDownloads, AFolderPausedMidwayResumesInItsPartialFolder) {
    const TransferJob job = folderJob();
    std::stop_source pause;
    try {
        run(
            job,
            [&](const DownloadProgress& progress) {
                if (progress.durableBytes >= 4 * MiB) {
                    pause.request_stop();
                }
            },
            pause.get_token());
        FAIL() << "the download completed before the pause";
    } catch (const std::exception& error) {
        // The pause cuts the session: the attempt ends with that, or as cancelled.
        ASSERT_TRUE(pause.stop_requested()) << "the download stopped: " << error.what();
    }
    ASSERT_EQ(visibleNamesIn(destination), std::set<std::string>{"ftree.partial"})
        << "the download folder holds:" << describeFolder(destination);

    {
        SCOPED_TRACE("resumed, where a start beside the partial folder leaves it in the download folder");
        expectPublishedWhole(job);
    }
    EXPECT_EQ(log->messages(LogLevel::error), std::vector<std::string>{}) << "a pause is no failure";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SFTPFolderDownloads,
                         ::testing::Values(FileSystemKind::ext4, FileSystemKind::btrfs,
                                           FileSystemKind::bindfs, FileSystemKind::ntfs,
                                           FileSystemKind::exfat, FileSystemKind::fat, FileSystemKind::sshfs),
                         [](const auto& info) { return testName(info.param); });

} // namespace
} // namespace quillmere::testing
