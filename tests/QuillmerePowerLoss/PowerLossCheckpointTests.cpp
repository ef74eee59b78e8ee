#include "DownloadEngine.h"
#include "PowerLossChecks.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "support/PowerLossFileSystem.h"
#include "support/PowerLossSystemCalls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <unistd.h>

// A checkpoint flushes a chunk's data and the manifest that counts it at the same time. The power may go
// while one of the two is durable and the other is not: the manifest on disk must then claim no more than
// the chunk before, and the next start resumes from there to the whole file.
namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace interrupted;
using namespace powercuts;

// Which of the two flushes of the second chunk's checkpoint reaches the disk before the power goes.
enum class DurableFirst { data, manifest };

// The claim of the second chunk's checkpoint: two chunks of the file.
constexpr std::uint64_t secondClaim = 4 * MiB;

// Holds the second checkpoint's flush of one kind until the other has been made, then takes the power away.
// Runs in the engine's threads, in place of the system's sync.
class FlushesInFlight {
public:
    FlushesInFlight(PowerLossFileSystem& files, DurableFirst first) : files_(files), first_(first) {}

    void sync(FolderSyncs::Kind kind, int fd) {
        const std::string path = powerloss::pathOf(fd);
        const bool file = kind == FolderSyncs::Kind::file;
        if (file && path.ends_with(".partial") && ++dataSyncs_ == 2) {
            makeInTurn(DurableFirst::data, kind, fd);
        } else if (file && path.ends_with("manifest.json.tmp") && claims(path) == secondClaim) {
            makeInTurn(DurableFirst::manifest, kind, fd);
        } else {
            FolderSyncs::systemSync(kind, fd);
        }
    }

private:
    // The second checkpoint's flush of `which`: made and told when it goes first; otherwise held until the
    // other one is made, and then the power goes instead.
    void makeInTurn(DurableFirst which, FolderSyncs::Kind kind, int fd) {
        std::unique_lock lock(mutex_);
        if (which == first_) {
            lock.unlock();
            FolderSyncs::systemSync(kind, fd);
            lock.lock();
            firstMade_ = true;
            changed_.notify_all();
            return;
        }
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return firstMade_; })) {
            std::cerr << "the checkpoint's other flush was not made while this one waited\n";
            ::_exit(notReachedCode);
        }
        files_.cut(cutCode);
    }

    // The durable byte count that the manifest text at `path` claims of the file.
    static std::uint64_t claims(const std::string& path) {
        try {
            return decodeManifest(powerloss::readFileAt(AT_FDCWD, path.c_str())).entries.at(0).durableBytes;
        } catch (const std::exception&) {
            return 0;
        }
    }

    PowerLossFileSystem& files_;
    const DurableFirst first_;
    std::atomic<int> dataSyncs_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool firstMade_ = false;
};

class PowerLossBetweenFlushes : public ::testing::TestWithParam<DurableFirst> {
protected:
    TemporaryDirectory directory;
    const fs::path root = fs::canonical(directory.path());
    const fs::path destination = root / "Downloads";
    const fs::path data = root / "Data";
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = TransferJob::make(
        instance.id, "/srv/big.bin", DownloadDestination{folderURL(destination), std::nullopt, "big.bin"},
        servedFileVersion(), RemoteEntryKind::file);

    void SetUp() override {
        fs::create_directory(destination);
        fs::create_directory(data);
        seedTakenNames(destination);
    }

    [[noreturn]] void runChild() {
        try {
            PowerLossFileSystem files({destination, data}, root / "morgue");
            FlushesInFlight flushes(files, GetParam());
            DownloadEngine engine(data, serveSource, {}, {}, nullptr,
                                  [&](FolderSyncs::Kind kind, int fd) { flushes.sync(kind, fd); });
            engine.queue().addInstance(instance);
            engine.queue().enqueue({job});
            engine.runToRest(job.id);
        } catch (const std::exception& error) {
            std::cerr << "the engine failed before the power loss: " << error.what() << "\n";
            ::_exit(failedCode);
        }
        ::_exit(notReachedCode);
    }
};

TEST_P(PowerLossBetweenFlushes, TheManifestClaimsTheChunkBeforeAndTheNextStartFinishesTheFile) {
    const int ending = runInChild([&] { runChild(); });
    ASSERT_EQ(ending, cutCode) << childEnding(ending);

    const fs::path staging = DownloadWorkArea::stagingFolder(job.id, folderURL(destination)).path();
    const DownloadManifest stored = decodeManifest(fileText(fs::path(staging) / "manifest.json"));
    ASSERT_TRUE(stored.temporaryName) << describeFolder(destination);
    EXPECT_EQ(stored.entries.at(0).durableBytes, secondClaim / 2)
        << "the new manifest took its name before both flushes were made";
    const fs::path partial = destination / *stored.temporaryName;
    ASSERT_GE(fs::file_size(partial), secondClaim / 2) << "the chunk the manifest claims is lost";
    const Bytes served = patternBytes(fileSize);
    EXPECT_EQ(bytesOf(fileText(partial).substr(0, secondClaim / 2)),
              Bytes(served.begin(), served.begin() + secondClaim / 2));

    DownloadEngine engine(data, serveSource);
    const std::optional<TransferJob> rested = engine.runToRest(job.id);
    ASSERT_TRUE(rested) << "the engine dropped the job";
    ASSERT_TRUE(rested->state.is(TransferState::Case::completed))
        << rested->statusDetail.value_or("no detail") << describeFolder(destination);
    ASSERT_TRUE(engine.sweep()) << "an attempt is still running";
    std::vector<std::string> expectedNames = takenNames();
    expectedNames.push_back("big (2).bin");
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(namesIn(destination), expectedNames) << describeFolder(destination);
    expectPublishedFile(destination / "big (2).bin");
    expectTakenNamesUntouched(destination);
}

INSTANTIATE_TEST_SUITE_P(Checkpoint, PowerLossBetweenFlushes,
                         ::testing::Values(DurableFirst::data, DurableFirst::manifest), [](const auto& info) {
                             return std::string(info.param == DurableFirst::data ? "DataDurable"
                                                                                 : "ManifestDurable");
                         });

} // namespace
} // namespace quillmere::testing
