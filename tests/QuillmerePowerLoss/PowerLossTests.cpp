#include "DownloadEngine.h"
#include "PowerLossChecks.h"
#include "QueueCommitLog.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "support/PowerLossFileSystem.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace interrupted;
using namespace powercuts;

// Where the power goes.
enum class Moment {
    step,                 // a durable step of the staging folder (its n-th occurrence)
    completionCommitting, // at the first sync of the commit that completes the job
    completionCommitted,  // once that commit has returned
    completionCleanup,    // at the first change in the destination after it (the staging folder's removal)
    completed,            // once the attempt has ended
    removalCommitting, // at the first sync of the commit that removes the completed job (the user cleared it)
    removalCommitted,  // once that commit has returned
    removalCleanup,    // at the first change in the destination after it
    removed,           // once the removal has returned
};

struct PowerLossPoint {
    const char* name;
    Moment moment;
    StagingStep step = StagingStep::itemsCreated;
    int occurrence = 0;
};

// Every step the crash tests stop at.
const PowerLossPoint stagingPoints[] = {
    {"payloadCreated", Moment::step, StagingStep::itemsCreated, 1},
    {"temporaryNameSaved", Moment::step, StagingStep::temporaryNameSaved, 1},
    {"payloadMoved", Moment::step, StagingStep::payloadMoved, 1},
    {"firstChunk", Moment::step, StagingStep::progressSaved, 1},
    {"secondChunk", Moment::step, StagingStep::progressSaved, 2},
    {"publicationPlanned", Moment::step, StagingStep::publicationPlanned, 1},
    {"publicationMoved", Moment::step, StagingStep::publicationMoved, 1},
    {"published", Moment::step, StagingStep::published, 1},
};

// Steps only a folder job takes: its items are created level by level once the folders are listed.
const PowerLossPoint folderPoints[] = {
    {"firstLevelCreated", Moment::step, StagingStep::itemsCreated, 2},
    {"secondLevelCreated", Moment::step, StagingStep::itemsCreated, 3},
};

// The queue's commits around the end of a job, and the clean-ups that follow them.
const PowerLossPoint queuePoints[] = {
    {"completionCommitting", Moment::completionCommitting},
    {"completionCommitted", Moment::completionCommitted},
    {"completionCleanup", Moment::completionCleanup},
    {"completed", Moment::completed},
    {"removalCommitting", Moment::removalCommitting},
    {"removalCommitted", Moment::removalCommitted},
    {"removalCleanup", Moment::removalCleanup},
    {"removed", Moment::removed},
};

// A job of one kind and a point where the power goes.
struct PowerLossCase {
    RemoteEntryKind job;
    PowerLossPoint point;
};

void PrintTo(const PowerLossCase& each, std::ostream* out) {
    *out << each.point.name;
}

template <std::size_t... counts>
std::vector<PowerLossCase> casesOf(RemoteEntryKind job, const PowerLossPoint (&... lists)[counts]) {
    std::vector<PowerLossCase> cases;
    (std::transform(std::begin(lists), std::end(lists), std::back_inserter(cases),
                    [&](const PowerLossPoint& point) {
                        return PowerLossCase{job, point};
                    }),
     ...);
    return cases;
}

// Decides, in the child, when the power goes: at a step of the download, at one of the queue's commits
// around the job's end, or at the clean-up after one. Told by the staging observer, the store and the file
// calls, on whatever thread makes them.
class PowerCut {
public:
    PowerCut(PowerLossFileSystem& files, const PowerLossPoint& point, const UUID& jobID, fs::path destination,
             fs::path data)
        : files_(files), point_(point), jobID_(jobID), destination_(std::move(destination)),
          data_(std::move(data)) {}

    void stagingStep(StagingStep step) {
        if (point_.moment == Moment::step && step == point_.step && ++occurrences_ == point_.occurrence) {
            files_.cut(cutCode);
        }
    }

    void commit(CommitLoggingStore::Stage stage, std::uint64_t number,
                const TransferQueueSnapshot& snapshot) {
        const auto job = std::find_if(snapshot.jobs.begin(), snapshot.jobs.end(),
                                      [&](const TransferJob& each) { return each.id == jobID_; });
        std::unique_lock lock(mutex_);
        if (stage == CommitLoggingStore::Stage::beginning) {
            Commit kind = Commit::other;
            if (job != snapshot.jobs.end() && job->state.is(TransferState::Case::completed) && !completion_) {
                kind = Commit::completion;
                completion_ = true;
                armedForSync_ = point_.moment == Moment::completionCommitting;
            } else if (job == snapshot.jobs.end() && jobSeen_ && !removal_) {
                kind = Commit::removal;
                removal_ = true;
                armedForSync_ = point_.moment == Moment::removalCommitting;
            }
            commits_[number] = kind;
            jobSeen_ = jobSeen_ || job != snapshot.jobs.end();
            return;
        }
        const Commit committing = commits_[number];
        const bool cut = (committing == Commit::completion && point_.moment == Moment::completionCommitted) ||
                         (committing == Commit::removal && point_.moment == Moment::removalCommitted);
        armedForCleanup_ = armedForCleanup_ ||
                           (committing == Commit::completion && point_.moment == Moment::completionCleanup) ||
                           (committing == Commit::removal && point_.moment == Moment::removalCleanup);
        lock.unlock();
        if (cut) {
            files_.cut(cutCode);
        }
    }

    void fileOperation(const FileOperation& operation) {
        using Kind = FileOperation::Kind;
        std::unique_lock lock(mutex_);
        const bool isSync = operation.kind == Kind::sync || operation.kind == Kind::syncFileSystem;
        const bool cut = (armedForSync_ && isSync && isBelow(operation.path, data_)) ||
                         (armedForCleanup_ && !isSync && isBelow(operation.path, destination_));
        lock.unlock();
        if (cut) {
            files_.cut(cutCode);
        }
    }

    // The attempt has ended, or the removal has returned: the last chance for a point of that phase.
    void reached(Moment moment) {
        const bool cleanupPoint =
            (moment == Moment::completed && point_.moment == Moment::completionCleanup) ||
            (moment == Moment::removed && point_.moment == Moment::removalCleanup);
        if (point_.moment == moment || cleanupPoint) {
            files_.cut(cutCode);
        }
    }

private:
    enum class Commit { other, completion, removal };

    PowerLossFileSystem& files_;
    const PowerLossPoint point_;
    const UUID jobID_;
    const fs::path destination_;
    const fs::path data_;
    std::atomic<int> occurrences_ = 0;
    std::mutex mutex_;
    std::map<std::uint64_t, Commit> commits_; // what each commit was, by its number
    bool jobSeen_ = false;
    bool completion_ = false;
    bool removal_ = false;
    bool armedForSync_ = false;
    bool armedForCleanup_ = false;
};

class PowerLoss : public ::testing::TestWithParam<PowerLossCase> {
protected:
    TemporaryDirectory directory;
    const fs::path root = fs::canonical(directory.path());
    const fs::path destination = root / "Downloads";
    const fs::path data = root / "Data";
    const fs::path commitLog = root / "commits.log";
    const ConnectionInstance instance = makeInstance(1);
    // The items that hold the names a download would like to take, with their inodes.
    std::map<std::string, ino_t> originals;

    void SetUp() override {
        fs::create_directory(destination);
        fs::create_directory(data);
        seedTakenNames(destination);
        for (const auto& item : fs::recursive_directory_iterator(destination)) {
            originals[fs::relative(item.path(), destination).string()] = inodeOf(item.path());
        }
    }

    TransferJob request(const std::string& remotePath, const std::string& name, RemoteEntryKind kind,
                        std::optional<RemoteFileVersion> version = std::nullopt) const {
        return TransferJob::make(instance.id, remotePath,
                                 DownloadDestination{folderURL(destination), std::nullopt, name}, version,
                                 kind);
    }

    // Runs the job in a child process through the whole engine, from its enqueue to its removal once it has
    // completed, and takes the power away at `point`. Returns the child's exit code.
    int runUntilPowerLoss(const TransferJob& job, const PowerLossPoint& point) {
        return runInChild([&] { runChild(job, point); });
    }

    [[noreturn]] void runChild(const TransferJob& job, const PowerLossPoint& point) {
        try {
            PowerLossFileSystem files({destination, data}, root / "morgue");
            PowerCut cut(files, point, job.id, destination, data);
            files.onOperation([&](const FileOperation& operation) { cut.fileOperation(operation); });
            DownloadEngine engine(
                data, serveSource,
                [&](std::shared_ptr<TransferQueueStore> store) {
                    return std::make_shared<CommitLoggingStore>(
                        std::move(store), commitLog, [&](auto stage, auto number, const auto& snapshot) {
                            cut.commit(stage, number, snapshot);
                        });
                },
                [&](StagingStep step) { cut.stagingStep(step); });
            engine.queue().addInstance(instance);
            // Straight into the queue: the attempt then prepares the staging folder, in view of the observer.
            engine.queue().enqueue({job});
            const std::optional<TransferJob> rested = engine.runToRest(job.id);
            if (!rested || !rested->state.is(TransferState::Case::completed)) {
                std::cerr << "the download did not complete before the power loss: "
                          << (rested ? rested->statusDetail.value_or("no detail") : "gone") << "\n";
                ::_exit(failedCode);
            }
            cut.reached(Moment::completed);
            // The user clears the completed job from the list.
            engine.coordinator().remove(job.id);
            cut.reached(Moment::removed);
        } catch (const std::exception& error) {
            std::cerr << "the engine failed before the power loss: " << error.what() << "\n";
            ::_exit(failedCode);
        }
        ::_exit(notReachedCode);
    }

    // After the power loss at `point`, the engine started again runs the job to its end: the download is
    // there once, under `publishedName`, and nothing else is in the destination but what was there before,
    // unchanged; the queue kept every commit that returned.
    void expectDownloadedOnceAfterPowerLoss(const TransferJob& job, const PowerLossPoint& point,
                                            const std::string& publishedName) {
        const int ending = runUntilPowerLoss(job, point);
        ASSERT_EQ(ending, cutCode) << point.name << ": " << childEnding(ending);
        const std::optional<TransferQueueSnapshot> stored =
            expectQueueHoldsEveryReturnedCommit(data, commitLog);
        const bool queued = stored && std::any_of(stored->jobs.begin(), stored->jobs.end(),
                                                  [&](const TransferJob& each) { return each.id == job.id; });

        DownloadEngine engine(data, serveSource);
        const std::optional<TransferJob> rested = engine.runToRest(job.id);
        ASSERT_TRUE(engine.sweep()) << "an attempt is still running";
        if (queued) {
            ASSERT_TRUE(rested) << "the engine dropped the job";
            EXPECT_TRUE(rested->state.is(TransferState::Case::completed))
                << TransferState::caseName(rested->state.stateCase()) << ": "
                << rested->statusDetail.value_or("no detail") << describeFolder(destination);
            if (const URL* completed = rested->state.completedDestination()) {
                EXPECT_EQ(completed->path(), (destination / publishedName).string());
            }
        } else {
            EXPECT_FALSE(rested) << "a job that the queue does not hold came back";
        }

        std::vector<std::string> expectedNames = takenNames();
        expectedNames.push_back(publishedName);
        std::sort(expectedNames.begin(), expectedNames.end());
        EXPECT_EQ(namesIn(destination), expectedNames)
            << "the destination holds something besides the download and what was there before:"
            << describeFolder(destination);
        expectTakenNamesUntouched(destination);
        for (const auto& [name, inode] : originals) {
            EXPECT_EQ(inodeOf(destination / name), inode) << name << " is not the item it was";
        }
    }
};

TEST_P(PowerLoss, TheDownloadEndsUpThereOnceAndNothingElseChanges) {
    const PowerLossCase& each = GetParam();
    if (each.job == RemoteEntryKind::file) {
        const TransferJob job =
            request("/srv/big.bin", "big.bin", RemoteEntryKind::file, servedFileVersion());
        expectDownloadedOnceAfterPowerLoss(job, each.point, "big (2).bin");
        if (fs::exists(destination / "big (2).bin")) { // else the names above tell what is there
            expectPublishedFile(destination / "big (2).bin");
        }
        return;
    }
    const TransferJob job = request("/srv/tree", "tree", RemoteEntryKind::directory);
    expectDownloadedOnceAfterPowerLoss(job, each.point, "tree (2)");
    if (fs::exists(destination / "tree (2)")) {
        expectPublishedFolder(destination / "tree (2)");
    }
}

const auto caseName = [](const auto& info) {
    return std::string(info.param.point.name);
};

INSTANTIATE_TEST_SUITE_P(FileJob, PowerLoss,
                         ::testing::ValuesIn(casesOf(RemoteEntryKind::file, stagingPoints, queuePoints)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(FolderJob, PowerLoss,
                         ::testing::ValuesIn(casesOf(RemoteEntryKind::directory, stagingPoints, folderPoints,
                                                     queuePoints)),
                         caseName);

// The queue's first commit makes the data folder when it is missing: that folder's name must be as durable
// as the queue file in it.
TEST(PowerLossQueue, ACommitIntoADataFolderTheStoreMadeSurvivesAPowerLoss) {
    TemporaryDirectory directory;
    const fs::path support = fs::canonical(directory.path()) / "Application Support";
    fs::create_directory(support);
    const fs::path queueFile = support / "Quillmere" / "transfers.json";
    PowerLossFileSystem files({support}, directory / "morgue");
    const ConnectionInstance instance = makeInstance(1);
    TransferQueue(std::make_shared<JSONTransferQueueStore>(queueFile)).addInstance(instance);

    files.losePower();

    const std::optional<TransferQueueSnapshot> stored = JSONTransferQueueStore(queueFile).load();
    ASSERT_TRUE(stored) << "the queue file went with the folder it was made in";
    EXPECT_EQ(stored->instances.size(), 1u);
    EXPECT_EQ(files.faults(), std::vector<std::string>{});
}

} // namespace
} // namespace quillmere::testing
