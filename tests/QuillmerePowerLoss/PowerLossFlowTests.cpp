#include "DownloadEngine.h"
#include "PowerLossChecks.h"
#include "QueueCommitLog.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "support/PowerLossFileSystem.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

// The whole engine through the users' operations on a download (each a flow), on file systems that answer
// in each of the ways the engine must handle (each a row), with the power going in every state the flow's
// file operations pass through: before each of its syncs (the only operations that change what a power loss
// leaves) and at its end; in the row whose sync fails, after each sync failed, at once and at the end. Every
// state must end, at the next start, with each download there once and byte-identical, no leftover (but the
// partial items nothing proves the engine's own, on a file system without birth times or generations), the
// user's items unchanged (also those made after the power loss at the names the downloads would take), and
// every queue commit that returned kept.
namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace interrupted;
using namespace powercuts;

enum class Flow {
    completeAndRemove,  // the job completes, then the user clears it from the list
    removeUnfinished,   // paused mid-download, then removed
    pauseAndResume,     // paused mid-download, then resumed to its end
    restartMidDownload, // started over mid-download, then run to its end
    twoJobsAtOnce,      // a file and a folder into one folder at the same time
};

enum class Row {
    plain,            // birth time, inode generation and RENAME_NOREPLACE
    noIdentity,       // neither birth time nor inode generation
    noReplace,        // renameat2 refuses RENAME_NOREPLACE
    noLinkNorReplace, // links are refused too (EPERM), as on exFAT and FAT
    noModes,          // modes are refused (ENOSYS), as on FAT through FUSE
    failingSync,      // one chosen sync fails with EIO
};

// The cases of one flow and row are split over this many tests, so that they run in parallel: a test takes
// every shards-th cut.
constexpr int shards = 4;

struct FlowCase {
    Flow flow;
    RemoteEntryKind kind; // of the job (twoJobsAtOnce: both)
    Row row;
    int shard;
};

std::string flowName(Flow flow) {
    switch (flow) {
    case Flow::completeAndRemove:
        return "CompleteAndRemove";
    case Flow::removeUnfinished:
        return "RemoveUnfinished";
    case Flow::pauseAndResume:
        return "PauseAndResume";
    case Flow::restartMidDownload:
        return "RestartMidDownload";
    case Flow::twoJobsAtOnce:
        return "TwoJobsAtOnce";
    }
    return "?";
}

std::string rowName(Row row) {
    switch (row) {
    case Row::plain:
        return "Plain";
    case Row::noIdentity:
        return "NoBirthTimeNorGeneration";
    case Row::noReplace:
        return "NoReplaceRefused";
    case Row::noLinkNorReplace:
        return "LinksAndNoReplaceRefused";
    case Row::noModes:
        return "ModesRefused";
    case Row::failingSync:
        return "SyncFails";
    }
    return "?";
}

std::string caseName(const FlowCase& each) {
    const std::string kind = each.flow == Flow::twoJobsAtOnce     ? ""
                             : each.kind == RemoteEntryKind::file ? "File"
                                                                  : "Folder";
    return flowName(each.flow) + kind + "_" + rowName(each.row) + "_" + std::to_string(each.shard);
}

void PrintTo(const FlowCase& each, std::ostream* out) {
    *out << caseName(each);
}

std::vector<FlowCase> everyCase() {
    std::vector<FlowCase> cases;
    const Flow singleJobFlows[] = {Flow::completeAndRemove, Flow::removeUnfinished, Flow::pauseAndResume,
                                   Flow::restartMidDownload};
    const Row rows[] = {Row::plain,   Row::noIdentity, Row::noReplace, Row::noLinkNorReplace,
                        Row::noModes, Row::failingSync};
    const auto add = [&](Flow flow, RemoteEntryKind kind) {
        for (const Row row : rows) {
            for (int shard = 0; shard < shards; ++shard) {
                cases.push_back({flow, kind, row, shard});
            }
        }
    };
    for (const Flow flow : singleJobFlows) {
        add(flow, RemoteEntryKind::file);
        add(flow, RemoteEntryKind::directory);
    }
    add(Flow::twoJobsAtOnce, RemoteEntryKind::file);
    return cases;
}

// What a run counted before the power went: its file operations, and the syncs among them.
struct Counts {
    std::uint64_t operations = 0;
    std::uint64_t syncs = 0;
    int reusedInodes = 0; // of the engine's items, by the user's items made after the power loss
};

// Where the power goes in one run: before the `cutAtSync`-th sync (0: at the end of the flow), with the
// `failingSync`-th sync failing (0: none).
struct Cut {
    std::uint64_t cutAtSync = 0;
    std::uint64_t failingSync = 0;
    bool userItems = false; // the user then makes items at the download's free names
};

// The download of one job as the flows make it.
struct Download {
    RemoteEntryKind kind;
    std::string remotePath;
    std::string name;
    std::string gatedFile; // the served file whose second chunk a flow holds
    // The names the engine gives it beside the seeded items: the temporary one and the published one.
    std::string temporaryName;
    std::string publishedName;
};

const Download fileDownload{RemoteEntryKind::file, "/srv/big.bin",        "big.bin",
                            "/srv/big.bin",        "big.bin (2).partial", "big (2).bin"};
const Download folderDownload{RemoteEntryKind::directory, "/srv/tree",        "tree",
                              "/srv/tree/big.bin",        "tree (2).partial", "tree (2)"};

std::string operationName(FileOperation::Kind kind) {
    switch (kind) {
    case FileOperation::Kind::create:
        return "create";
    case FileOperation::Kind::makeFolder:
        return "mkdir";
    case FileOperation::Kind::rename:
        return "rename";
    case FileOperation::Kind::link:
        return "link";
    case FileOperation::Kind::remove:
        return "unlink";
    case FileOperation::Kind::sync:
        return "fsync";
    case FileOperation::Kind::syncFileSystem:
        return "syncfs";
    }
    return "?";
}

// The lines of a run's operation log that a cut names: the operation the power went before, the sync that
// failed (paths relative to `root`).
std::string describeOperations(const fs::path& log, const Cut& cut, const fs::path& root) {
    std::ifstream in(log);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::uint64_t number = 0;
        std::string sync;
        std::uint64_t ordinal = 0;
        fields >> number >> sync;
        if (sync == "sync") {
            fields >> ordinal;
        }
        const bool failed = ordinal != 0 && ordinal == cut.failingSync;
        if (!failed && (ordinal == 0 || ordinal != cut.cutAtSync)) {
            continue;
        }
        const std::string prefix = root.string() + "/";
        for (std::size_t at = 0; (at = line.find(prefix, at)) != std::string::npos;) {
            line.erase(at, prefix.size());
        }
        text += (failed ? "\n  failed: " : "\n  cut before: ") + line;
    }
    return text;
}

// Makes the user's file at `path`, on one of `freed` (inodes of the engine's items, some of which the power
// loss freed) when the file system hands one out within a few tries: a file system gives out the lowest free
// inode, so files are made until one takes a freed inode or the tries run out. Returns whether it did.
bool makeUsersItem(const fs::path& path, const std::set<ino_t>& freed) {
    constexpr int tries = 200;
    const std::string text = "the user's " + path.filename().string();
    std::vector<fs::path> misses;
    bool reused = false;
    for (int count = 0; count < tries && !reused; ++count) {
        const fs::path made = path.parent_path() / ("user-scratch-" + std::to_string(count));
        writeFileAtomically(made, text);
        if (freed.contains(inodeOf(made)) && !fs::exists(fs::symlink_status(path))) {
            fs::rename(made, path);
            reused = true;
        } else {
            misses.push_back(made);
        }
    }
    for (const fs::path& miss : misses) {
        fs::remove(miss);
    }
    if (!reused) {
        writeFileAtomically(path, text);
    }
    return reused;
}

class PowerLossFlows : public ::testing::TestWithParam<FlowCase> {
protected:
    // The downloads of the flow's jobs, in the order of the jobs.
    std::vector<Download> downloads;

    void SetUp() override {
        const FlowCase& each = GetParam();
        downloads =
            each.flow == Flow::twoJobsAtOnce
                ? std::vector<Download>{fileDownload, folderDownload}
                : std::vector<Download>{each.kind == RemoteEntryKind::file ? fileDownload : folderDownload};
        const Row row = each.row;
        FileSystemAnswers answers;
        answers.birthTime = row != Row::noIdentity;
        answers.generation = row != Row::noIdentity;
        answers.renameNoReplace = row != Row::noReplace && row != Row::noLinkNorReplace;
        answers.unrecordedSyncs = false;
        answers.links = row != Row::noLinkNorReplace;
        answers.modes = row != Row::noModes;
        setFileSystemAnswers(answers);
    }

    void TearDown() override { setFileSystemAnswers({}); }

    // One run in a fresh folder: the flow in a child until the power goes, then the next start and the
    // checks. Returns what the child counted.
    Counts runAndCheck(const Cut& cut) {
        const TemporaryDirectory directory;
        const fs::path root = fs::canonical(directory.path());
        const fs::path destination = root / "Downloads";
        const fs::path data = root / "Data";
        fs::create_directory(destination);
        fs::create_directory(data);
        seedTakenNames(destination);
        std::map<std::string, ino_t> originals;
        for (const auto& item : fs::recursive_directory_iterator(destination)) {
            originals[fs::relative(item.path(), destination).string()] = inodeOf(item.path());
        }
        const ConnectionInstance instance = makeInstance(1);
        std::vector<TransferJob> jobs;
        for (const Download& download : downloads) {
            const std::optional<RemoteFileVersion> version =
                download.kind == RemoteEntryKind::file ? std::optional(servedFileVersion()) : std::nullopt;
            jobs.push_back(
                TransferJob::make(instance.id, download.remotePath,
                                  DownloadDestination{folderURL(destination), std::nullopt, download.name},
                                  version, download.kind));
        }

        const fs::path counted = root / "counts";
        const int ending =
            runInChild([&] { runFlow(cut, root, destination, data, instance, jobs, counted); });
        Counts counts;
        std::set<ino_t> enginesInodes;
        {
            std::ifstream in(counted);
            in >> counts.operations >> counts.syncs;
            for (ino_t inode = 0; in >> inode;) {
                enginesInodes.insert(inode);
            }
        }
        const std::string where =
            "the power went " +
            (cut.cutAtSync != 0 ? "before sync " + std::to_string(cut.cutAtSync)
                                : std::string("at the end of the flow")) +
            (cut.failingSync != 0 ? " after sync " + std::to_string(cut.failingSync) + " failed"
                                  : std::string());
        SCOPED_TRACE(where + describeOperations(root / "operations.log", cut, root));
        EXPECT_EQ(ending, cutCode) << childEnding(ending);
        if (ending != cutCode) {
            return counts;
        }
        const std::optional<TransferQueueSnapshot> stored =
            expectQueueHoldsEveryReturnedCommit(data, root / "commits.log");

        // The user's items, made after the power loss at the names the downloads would take: the freed
        // inodes of the engine's items are handed out again.
        std::map<std::string, ino_t> usersItems;
        if (cut.userItems) {
            for (const Download& download : downloads) {
                for (const std::string& name : {download.temporaryName, download.publishedName}) {
                    if (!fs::exists(fs::symlink_status(destination / name))) {
                        const bool reused = makeUsersItem(destination / name, enginesInodes);
                        usersItems[name] = inodeOf(destination / name);
                        counts.reusedInodes += reused ? 1 : 0;
                    }
                }
            }
        }

        // The next start runs every job the queue kept to its end; the user resumes one that stopped.
        std::set<std::string> expectedNames;
        std::map<std::string, const Download*> published;
        {
            DownloadEngine engine(data, serveSource);
            for (std::size_t index = 0; index < jobs.size(); ++index) {
                const Download& download = downloads[index];
                const bool queued =
                    stored && std::any_of(stored->jobs.begin(), stored->jobs.end(),
                                          [&](const TransferJob& each) { return each.id == jobs[index].id; });
                std::optional<TransferJob> rested = engine.runToRest(jobs[index].id);
                if (rested && rested->state.isInterruptedRemoval()) {
                    // A removal whose retry had to leave the partial item, which nothing proves the
                    // engine's, keeps its job naming the item. The user deletes it, and the next retry
                    // finishes the removal; or, where the item named is one of the user's own (made at the
                    // freed name and number), removes the job again, which leaves the item.
                    EXPECT_EQ(GetParam().flow, Flow::removeUnfinished);
                    EXPECT_EQ(GetParam().row, Row::noIdentity)
                        << "a partial item that its identity proves was left" << describeFolder(destination);
                    if (!rested->leftItem ||
                        !fs::exists(fs::symlink_status(destination / *rested->leftItem))) {
                        ADD_FAILURE() << "the removal stopped without naming an item it left: "
                                      << rested->leftItem.value_or("none") << " ("
                                      << rested->statusDetail.value_or("no detail") << ")"
                                      << describeFolder(destination);
                        continue;
                    }
                    if (usersItems.contains(*rested->leftItem)) {
                        engine.coordinator().remove(jobs[index].id);
                    } else {
                        fs::remove_all(destination / *rested->leftItem);
                        EXPECT_TRUE(engine.sweep());
                    }
                    EXPECT_FALSE(engine.queue().job(jobs[index].id)) << "the job stays once the item is gone";
                    continue;
                }
                if (rested && (rested->state.is(TransferState::Case::paused) ||
                               rested->state.is(TransferState::Case::needsAttention))) {
                    try {
                        engine.coordinator().resume(jobs[index].id);
                    } catch (const std::exception& error) {
                        ADD_FAILURE() << "Resume of a job that rests "
                                      << TransferState::caseName(rested->state.stateCase()) << " ("
                                      << rested->statusDetail.value_or("no detail")
                                      << ") failed: " << error.what() << describeFolder(destination);
                    }
                    rested = engine.runToRest(jobs[index].id);
                }
                if (!queued) {
                    EXPECT_FALSE(rested) << "a job that the queue does not hold came back";
                    continue;
                }
                if (!rested) {
                    // Only a removal the queue had recorded may end a job here.
                    EXPECT_EQ(GetParam().flow, Flow::removeUnfinished) << "the engine dropped the job";
                    continue;
                }
                EXPECT_TRUE(rested->state.is(TransferState::Case::completed))
                    << TransferState::caseName(rested->state.stateCase()) << ": "
                    << rested->statusDetail.value_or("no detail") << describeFolder(destination);
                if (const URL* completed = rested->state.completedDestination()) {
                    const std::string name = fs::path(completed->path()).filename().string();
                    EXPECT_EQ(fs::path(completed->path()).parent_path(), destination);
                    expectedNames.insert(name);
                    published[name] = &download;
                }
            }
            EXPECT_TRUE(engine.sweep()) << "an attempt is still running";
        }

        // A completed job that the user cleared leaves its download, under whatever name it took.
        std::set<std::string> names;
        for (const auto& item : fs::directory_iterator(destination)) {
            names.insert(item.path().filename().string());
        }
        for (const auto& [name, inode] : originals) {
            if (name.find('/') == std::string::npos) {
                expectedNames.insert(name);
            }
        }
        for (const auto& [name, inode] : usersItems) {
            expectedNames.insert(name);
        }
        if (GetParam().flow == Flow::completeAndRemove && published.empty()) {
            std::vector<std::string> extra;
            std::set_difference(names.begin(), names.end(), expectedNames.begin(), expectedNames.end(),
                                std::back_inserter(extra));
            if (stored && stored->jobs.empty() && extra.size() == 1) {
                expectedNames.insert(extra.front());
                published[extra.front()] = &downloads.front();
            }
        }
        // A removal that the queue kept leaves nothing without a word: its job names what it left (above).
        // Where the power took the removal's record, the job came back and ran to its end like any other.
        const bool removed = GetParam().flow == Flow::removeUnfinished && published.empty();
        if (GetParam().row == Row::noIdentity && !removed) {
            // Where nothing proves a partial item the engine's own, it stays where it is and the download
            // goes on beside it under a free temporary name: such items may remain, and only they.
            std::vector<std::string> extra;
            std::set_difference(names.begin(), names.end(), expectedNames.begin(), expectedNames.end(),
                                std::back_inserter(extra));
            for (const std::string& name : extra) {
                const bool temporary =
                    std::any_of(downloads.begin(), downloads.end(), [&](const Download& d) {
                        return name.starts_with(d.name) && name.ends_with(".partial");
                    });
                if (temporary) {
                    expectedNames.insert(name);
                }
            }
        }
        EXPECT_EQ(names, expectedNames)
            << "the destination holds something besides the downloads and the user's items:"
            << describeFolder(destination);

        expectTakenNamesUntouched(destination);
        for (const auto& [name, inode] : originals) {
            EXPECT_EQ(inodeOf(destination / name), inode) << name << " is not the item it was";
        }
        for (const auto& [name, inode] : usersItems) {
            EXPECT_EQ(inodeOf(destination / name), inode)
                << "the user's " << name << " is not the item it was";
            if (fs::is_regular_file(fs::symlink_status(destination / name))) {
                EXPECT_EQ(fileText(destination / name), "the user's " + name);
            } else {
                ADD_FAILURE() << "the user's " << name << " is no longer a file";
            }
        }
        for (const auto& [name, download] : published) {
            if (download->kind == RemoteEntryKind::file) {
                expectPublishedFile(destination / name);
            } else {
                SCOPED_TRACE("the published folder:" + describeFolder(destination / name));
                expectPublishedFolder(destination / name);
            }
        }
        return counts;
    }

    // In the child: the engine through the flow, the power going at `cut`; writes what it counted to
    // `counted` and ends the process.
    [[noreturn]] void runFlow(const Cut& cut, const fs::path& root, const fs::path& destination,
                              const fs::path& data, const ConnectionInstance& instance,
                              const std::vector<TransferJob>& jobs, const fs::path& counted) {
        const bool failureExpected = cut.failingSync != 0;
        try {
            PowerLossFileSystem files({destination, data}, root / "morgue");
            std::atomic<std::uint64_t> operations = 0;
            std::atomic<std::uint64_t> syncs = 0;
            // With the inodes of the engine's items that the power loss may free: those in the destination
            // and those that live on only in the recorder's morgue.
            const auto writeCounts = [&] {
                std::ofstream out(counted);
                out << operations << " " << syncs << "\n";
                for (const fs::path& folder : {destination, root / "morgue"}) {
                    std::error_code ignored;
                    for (const auto& item : fs::recursive_directory_iterator(folder, ignored)) {
                        out << inodeOf(item.path()) << "\n";
                    }
                }
            };
            // Every operation in the log, numbered, so that a failure can name the one the power went before
            // and the sync that failed.
            std::mutex logMutex;
            std::ofstream log(root / "operations.log");
            files.onOperation([&](const FileOperation& operation) {
                const bool isSync = operation.kind == FileOperation::Kind::sync ||
                                    operation.kind == FileOperation::Kind::syncFileSystem;
                std::unique_lock lock(logMutex);
                const std::uint64_t number = ++operations;
                const std::uint64_t sync = syncs += isSync ? 1 : 0;
                log << number << " " << (isSync ? "sync " + std::to_string(sync) : std::string("-")) << " "
                    << operationName(operation.kind) << " " << operation.path
                    << (operation.target.empty() ? "" : " -> " + operation.target) << std::endl;
                lock.unlock();
                if (isSync && sync == cut.cutAtSync) {
                    writeCounts();
                    files.cut(cutCode);
                }
            });
            files.failSync(cut.failingSync);
            std::shared_ptr<FakeGate> gate;
            const RemoteEntryKind kind = GetParam().kind;
            DownloadEngine engine(
                data,
                [&](FakeRemoteServer& server) {
                    serveSource(server);
                    gate = server.blockRead(kind == RemoteEntryKind::file ? fileDownload.gatedFile
                                                                          : folderDownload.gatedFile,
                                            2 * MiB);
                },
                [&](std::shared_ptr<TransferQueueStore> store) {
                    return std::make_shared<CommitLoggingStore>(std::move(store), root / "commits.log",
                                                                [](auto, auto, const auto&) {});
                });
            const auto step = [&](const std::function<void()>& operation) {
                try {
                    operation();
                } catch (const std::exception&) {
                    if (!failureExpected) {
                        throw;
                    }
                }
            };
            // Until the job's attempt waits for the second chunk of its file, or has ended (a failed sync).
            const auto startAndHoldMidDownload = [&] {
                engine.coordinator().tick();
                while (!gate->waitForArrivals(1, std::chrono::milliseconds(20)) &&
                       engine.coordinator().runningAttempts() != 0) {
                }
            };
            const UUID& first = jobs.front().id;
            step([&] { engine.queue().addInstance(instance); });
            step([&] { engine.queue().enqueue(jobs); });
            switch (GetParam().flow) {
            case Flow::completeAndRemove:
                gate->release();
                step([&] { engine.runToRest(first); });
                step([&] { engine.coordinator().remove(first); });
                break;
            case Flow::removeUnfinished:
                step(startAndHoldMidDownload);
                step([&] { engine.coordinator().pause(first); });
                step([&] { engine.pass(); });
                step([&] { engine.coordinator().remove(first); });
                step([&] { engine.pass(); });
                break;
            case Flow::pauseAndResume:
                step(startAndHoldMidDownload);
                step([&] { engine.coordinator().pause(first); });
                step([&] { engine.pass(); });
                gate->release();
                step([&] { engine.coordinator().resume(first); });
                step([&] { engine.runToRest(first); });
                break;
            case Flow::restartMidDownload:
                step(startAndHoldMidDownload);
                step([&] { engine.coordinator().restart(first); });
                gate->release();
                step([&] { engine.runToRest(first); });
                break;
            case Flow::twoJobsAtOnce:
                gate->release();
                for (const TransferJob& job : jobs) {
                    step([&] { engine.runToRest(job.id); });
                }
                break;
            }
            writeCounts();
            files.cut(cutCode);
        } catch (const std::exception& error) {
            std::cerr << "the engine failed before the power loss: " << error.what() << "\n";
            ::_exit(failedCode);
        }
    }
};

TEST_P(PowerLossFlows, EveryStateEndsWithTheDownloadsThereOnceAndNothingElseChanged) {
    const FlowCase& each = GetParam();
    // The run to the end tells how many operations and syncs the flow makes.
    const Counts counts = runAndCheck(Cut{});
    ASSERT_GT(counts.syncs, 0u);
    RecordProperty("operations", std::to_string(counts.operations));
    RecordProperty("syncs", std::to_string(counts.syncs));
    // Only a sync changes what a power loss leaves: the power going before any other operation leaves what
    // it leaves before the next sync. So the power goes before each sync, which makes every state.
    int states = 1;
    int reusedInodes = 0;
    for (std::uint64_t sync = 1 + static_cast<std::uint64_t>(each.shard); sync <= counts.syncs;
         sync += shards) {
        if (each.row == Row::failingSync) {
            // The sync fails, and the power goes at once (before the next sync) or at the end of the flow,
            // after whatever later syncs succeeded.
            runAndCheck(Cut{sync + 1, sync, false});
            runAndCheck(Cut{0, sync, false});
            states += 2;
        } else {
            // After every other cut, the user takes the names that the power loss freed.
            reusedInodes += runAndCheck(Cut{sync, 0, sync % 2 == 0}).reusedInodes;
            ++states;
        }
    }
    RecordProperty("states", states);
    RecordProperty("reusedInodes", reusedInodes);
}

INSTANTIATE_TEST_SUITE_P(Flows, PowerLossFlows, ::testing::ValuesIn(everyCase()),
                         [](const auto& info) { return caseName(info.param); });

} // namespace
} // namespace quillmere::testing
