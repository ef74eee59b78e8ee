#include "FileSystemDownloadSupport.h"
#include "QuillmerePowerLoss/DownloadEngine.h"
#include "QuillmereTransfers/Download/FileCopier.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "support/Eventually.h"
#include "support/TemporaryDirectory.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

// A disk that goes away under a download: the FUSE daemon of the destination ends (every call on the mount
// then fails with ENOTCONN), and comes back later at the same place. A bindfs mount of the test's own, so
// that no other test's disk goes away.
namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace interrupted;

constexpr auto mountTimeLimit = std::chrono::seconds(10);

// bindfs in the foreground, a child of the test, over `source` at `mountPoint`.
class BindfsDaemon {
public:
    BindfsDaemon(const fs::path& source, const fs::path& mountPoint, const fs::path& log)
        : mountPoint_(mountPoint) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const std::string sourceText = source.string();
        const std::string pointText = mountPoint.string();
        std::vector<char*> arguments{const_cast<char*>("bindfs"), const_cast<char*>("-f"),
                                     const_cast<char*>(sourceText.c_str()),
                                     const_cast<char*>(pointText.c_str()), nullptr};
        const int spawned = ::posix_spawnp(&pid_, "bindfs", &actions, nullptr, arguments.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = 0;
            error_ = "bindfs could not be started: " + std::generic_category().message(spawned);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + mountTimeLimit;
        while (!isMounted()) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                error_ = "bindfs ended before it mounted (see " + log.string() + ")";
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                error_ = "bindfs did not mount within 10 s";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~BindfsDaemon() {
        end();
        detach();
    }
    BindfsDaemon(const BindfsDaemon&) = delete;
    BindfsDaemon& operator=(const BindfsDaemon&) = delete;

    // Empty once the file system is mounted.
    const std::string& error() const { return error_; }

    // Ends the daemon. SIGKILL, as a crash would: the mount stays, and every call on it fails. SIGTERM, as
    // a daemon told to stop: it unmounts its disk and leaves the mount folder, while items opened on the
    // disk fail every call.
    void end(int signal = SIGKILL) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }
    // SIGSTOP stalls the disk as a dropped network link stalls a network mount: every call on it waits,
    // unanswered; SIGCONT lets them go on.
    void send(int signal) const {
        if (pid_ > 0) {
            ::kill(pid_, signal);
        }
    }
    // Unmounts the disk as ejecting it does, which ends the daemon; the mount folder stays.
    void eject() {
        ASSERT_EQ(::umount(mountPoint_.c_str()), 0) << std::generic_category().message(errno);
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }
    // Takes the dead mount away, whatever still holds items on it open.
    void detach() const {
        if (isMounted()) {
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
        }
    }

private:
    bool isMounted() const {
        struct stat point {};
        struct stat parent {};
        // A dead FUSE mount answers nothing, not even the attributes of its root: mounted all the same.
        if (::stat(mountPoint_.c_str(), &point) != 0) {
            return errno == ENOTCONN;
        }
        return ::stat(mountPoint_.parent_path().c_str(), &parent) == 0 && point.st_dev != parent.st_dev;
    }

    fs::path mountPoint_;
    pid_t pid_ = 0;
    std::string error_;
};

class LostDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mounting bindfs needs root";
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "/dev/fuse cannot be opened on this machine";
        }
        fs::create_directory(source);
        fs::create_directory(mountPoint);
        ASSERT_NO_FATAL_FAILURE(mountDisk());
    }

    void mountDisk() {
        daemon.reset();
        daemon = std::make_unique<BindfsDaemon>(source, mountPoint, root / "bindfs.log");
        ASSERT_EQ(daemon->error(), "");
    }

    // An engine whose run ends the daemon with `signal` once the download's first chunk is durable.
    std::unique_ptr<DownloadEngine> engineEndingTheDaemon(int signal) {
        return std::make_unique<DownloadEngine>(
            data.path(), serveSource, DownloadEngine::StoreWrapper{}, [this, signal](StagingStep step) {
                if (step == StagingStep::progressSaved && !ended.exchange(true)) {
                    daemon->end(signal);
                }
            });
    }

    // An engine whose run stalls the disk (the daemon stopped) once the download's first chunk is durable;
    // the attempt then waits in its next call on the disk.
    std::unique_ptr<DownloadEngine> engineStallingTheDisk(const fs::path& dataFolder) {
        return std::make_unique<DownloadEngine>(
            dataFolder, serveSource, DownloadEngine::StoreWrapper{}, [this](StagingStep step) {
                if (step == StagingStep::progressSaved && !ended.exchange(true)) {
                    daemon->send(SIGSTOP);
                }
            });
    }

    // Starts the job's attempt and returns once it has stalled the disk.
    void runUntilTheDiskStalls(DownloadEngine& engine, const ConnectionInstance& instance,
                               const TransferJob& job) {
        engine.queue().addInstance(instance);
        engine.coordinator().enqueue({job});
        engine.coordinator().tick();
        ASSERT_TRUE(eventually([&] { return ended.load(); }, answerLimit))
            << "the download never saved progress";
    }

    // Lets the disk answer again, so that nothing stays stalled when a check fails.
    void releaseTheDisk() {
        if (daemon) {
            daemon->send(SIGCONT);
        }
    }

    // Far beyond what pause and shut-down take with the disk stalled, far below a stall that lasts.
    static constexpr std::chrono::seconds answerLimit{12};

    // Runs the queued `job` until it rests: stopped with the destination unavailable, the row offering
    // Locate Folder.
    static void expectStopsWithTheDestinationUnavailable(DownloadEngine& engine, const TransferJob& job) {
        const std::optional<TransferJob> stopped = engine.runToRest(job.id);
        ASSERT_TRUE(stopped && stopped->state.is(TransferState::Case::needsAttention))
            << (stopped ? stopped->statusDetail.value_or("no detail") : "gone");
        EXPECT_EQ(stopped->state.issue(), TransferIssue::destinationUnavailable);
        EXPECT_EQ(stopped->statusDetail,
                  "The destination is unavailable. Reconnect the disk or choose the folder again.");
    }

    void TearDown() override { releaseTheDisk(); }

    TemporaryDirectory root;
    TemporaryDirectory data;
    const fs::path source = root / "source";
    const fs::path mountPoint = root / "mnt";
    // Ended before the folders go, and with it the mount.
    std::unique_ptr<BindfsDaemon> daemon;
    std::atomic<bool> ended = false;
};

// The daemon ends after the first chunk is durable. The job stops with the destination unavailable (the row
// offers Locate Folder); once the disk is mounted again, Locate Folder on the same folder goes on with the
// download, which is published once, byte for byte.
TEST_F(LostDisk, ADownloadStopsAsDestinationUnavailableAndGoesOnWhenTheDiskIsBack) {
    const fs::path destination = mountPoint / "Downloads";
    fs::create_directory(destination);
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(destination, RemoteEntryKind::file, instance.id);

    const std::unique_ptr<DownloadEngine> running = engineEndingTheDaemon(SIGKILL);
    DownloadEngine& engine = *running;
    engine.queue().addInstance(instance);
    engine.coordinator().enqueue({job});
    ASSERT_NO_FATAL_FAILURE(expectStopsWithTheDestinationUnavailable(engine, job));
    ASSERT_TRUE(ended) << "the download never saved progress";

    daemon->detach();
    ASSERT_NO_FATAL_FAILURE(mountDisk());
    const std::size_t readsBefore = engine.server().reads().size();
    // What Locate Folder does with the folder the user picks: the job goes there, and resumes.
    engine.queue().relocate(job.id, job.destination);
    engine.coordinator().resume(job.id);
    const std::optional<TransferJob> rested = engine.runToRest(job.id);
    expectPublishedOnceUnderItsOwnName(rested, destination, RemoteEntryKind::file);

    if (provesIdentities(destination)) {
        // The partial item is proven the download's own: only the rest is read again.
        const std::vector<FakeReadRecord> reads = engine.server().reads();
        for (std::size_t index = readsBefore; index < reads.size(); ++index) {
            EXPECT_GE(reads[index].offset, FileCopier::chunkLength)
                << "read again from " << reads[index].offset;
        }
    }
}

// The download folder is the mount point itself. Ejected while the job waits, the disk leaves its empty mount
// folder on the disk that held it: the job stops with the destination unavailable, having written nothing
// there; once the disk is mounted again, Resume finishes the download on it.
TEST_F(LostDisk, AJobIntoAnEjectedDisksMountFolderWaitsForTheDisk) {
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(mountPoint, RemoteEntryKind::file, instance.id);
    DownloadEngine engine(data.path(), serveSource);
    engine.queue().addInstance(instance);
    engine.coordinator().enqueue({job});
    ASSERT_NO_FATAL_FAILURE(daemon->eject());
    ASSERT_NO_FATAL_FAILURE(expectStopsWithTheDestinationUnavailable(engine, job));
    EXPECT_TRUE(fs::is_empty(mountPoint)) << "written beneath the mount point:" << describeFolder(mountPoint);

    ASSERT_NO_FATAL_FAILURE(mountDisk());
    engine.coordinator().resume(job.id);
    expectPublishedOnceUnderItsOwnName(engine.runToRest(job.id), mountPoint, RemoteEntryKind::file);
}

// The daemon of the disk that is the download folder is told to stop after the first chunk is durable: it
// unmounts the disk, the partial file open on it fails with ENOTCONN, and its mount folder answers again. The
// job stops with the destination unavailable (the row offers Locate Folder), not with the error of the
// write; once the disk is mounted again, Resume finishes the download.
TEST_F(LostDisk, ADaemonEndedNormallyUnderADownloadLeavesTheDestinationUnavailable) {
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = downloadJobInto(mountPoint, RemoteEntryKind::file, instance.id);

    const std::unique_ptr<DownloadEngine> engine = engineEndingTheDaemon(SIGTERM);
    engine->queue().addInstance(instance);
    engine->coordinator().enqueue({job});
    ASSERT_NO_FATAL_FAILURE(expectStopsWithTheDestinationUnavailable(*engine, job));
    ASSERT_TRUE(ended) << "the download never saved progress";

    daemon->detach();
    EXPECT_TRUE(fs::is_empty(mountPoint)) << "written beneath the mount point:" << describeFolder(mountPoint);
    ASSERT_NO_FATAL_FAILURE(mountDisk());
    engine->coordinator().resume(job.id);
    expectPublishedOnceUnderItsOwnName(engine->runToRest(job.id), mountPoint, RemoteEntryKind::file);
}

// The disk stalls in the middle of a download (its daemon stopped, as a network mount's link that drops):
// the attempt waits in a call on it. Pause answers all the same: the job is paused, while the attempt that
// the disk holds keeps its place, so Resume starts no second attempt on the same items before it has ended.
// Once the disk answers again, the download goes on from what was durable and is published once.
TEST_F(LostDisk, PauseAnswersWhileTheDiskHoldsTheDownload) {
    for (const RemoteEntryKind kind : {RemoteEntryKind::file, RemoteEntryKind::directory}) {
        SCOPED_TRACE(kind == RemoteEntryKind::file ? "file" : "folder");
        ended = false;
        const fs::path destination = mountPoint / (kind == RemoteEntryKind::file ? "files" : "folders");
        fs::create_directory(destination);
        const ConnectionInstance instance = makeInstance(1);
        const TransferJob job = downloadJobInto(destination, kind, instance.id);
        const TemporaryDirectory dataFolder;
        const std::unique_ptr<DownloadEngine> engine = engineStallingTheDisk(dataFolder.path());
        ASSERT_NO_FATAL_FAILURE(runUntilTheDiskStalls(*engine, instance, job));

        engine->coordinator().pause(job.id);
        const auto paused = [&] {
            const auto current = engine->queue().job(job.id);
            return current && current->state.is(TransferState::Case::paused);
        };
        EXPECT_TRUE(eventually(paused, answerLimit))
            << "still " << TransferState::caseName(engine->queue().job(job.id)->state.stateCase());
        EXPECT_EQ(engine->coordinator().runningAttempts(), 1u) << "the stalled attempt ended";

        engine->coordinator().resume(job.id);
        engine->coordinator().tick();
        EXPECT_TRUE(engine->queue().job(job.id)->state.is(TransferState::Case::queued));
        EXPECT_EQ(engine->coordinator().runningAttempts(), 1u);

        releaseTheDisk();
        ASSERT_TRUE(eventually([&] { return engine->coordinator().runningAttempts() == 0; }, answerLimit));
        expectPublishedOnceUnderItsOwnName(engine->runToRest(job.id), destination, kind);
    }
}

// The application quits while the disk holds a download: the engine's shut-down returns all the same,
// leaving the attempt to the disk. Once the disk answers and the engine is gone, the next start finds the
// job as after a kill, and finishes it.
TEST_F(LostDisk, ShutdownAnswersWhileTheDiskHoldsTheDownload) {
    for (const RemoteEntryKind kind : {RemoteEntryKind::file, RemoteEntryKind::directory}) {
        SCOPED_TRACE(kind == RemoteEntryKind::file ? "file" : "folder");
        ended = false;
        const fs::path destination = mountPoint / (kind == RemoteEntryKind::file ? "files" : "folders");
        fs::create_directory(destination);
        const ConnectionInstance instance = makeInstance(1);
        const TransferJob job = downloadJobInto(destination, kind, instance.id);
        const TemporaryDirectory dataFolder;
        std::unique_ptr<DownloadEngine> engine = engineStallingTheDisk(dataFolder.path());
        ASSERT_NO_FATAL_FAILURE(runUntilTheDiskStalls(*engine, instance, job));

        auto stopped = std::async(std::launch::async, [&] { return engine->coordinator().shutdown(); });
        const bool answered = stopped.wait_for(answerLimit) == std::future_status::ready;
        EXPECT_TRUE(answered) << "shut-down waits for the stalled disk";
        EXPECT_TRUE(engine->coordinator().hasWorkLeftRunning());
        releaseTheDisk();
        EXPECT_EQ(stopped.get(), answered ? 1u : 0u);
        engine.reset();

        DownloadEngine next(dataFolder.path(), serveSource);
        expectPublishedOnceUnderItsOwnName(next.runToRest(job.id), destination, kind);
    }
}

} // namespace
} // namespace quillmere::testing
