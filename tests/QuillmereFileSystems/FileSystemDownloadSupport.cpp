/*
 * Runs a download engine in a forked child that can be ended at a chosen staging step, and checks
 * what a job left in its download folder. Parent and child share only the data folder: the child
 * writes its steps to a report there, and the parent combines that report with the exit code into
 * a ChildRun. A test then starts a new engine on the same data folder and passes the job's resting
 * state to the expect functions. The mount helper has to run first, since it sets the destination
 * that jobs download into.
 */
#include "FileSystemDownloadSupport.h"

#include "QuillmerePowerLoss/DownloadEngine.h"
#include "QuillmereTransfers/Download/InterruptedDownloadSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmere::testing {

namespace fs = std::filesystem;
using namespace interrupted;

namespace {

// How the child that runs the engine until the kill ends.
constexpr int killedCode = 77;     // killed at the step
constexpr int restedCode = 3;      // the download came to rest without reaching the step
constexpr int failedCode = 4;      // the engine threw
constexpr int childTimeLimit = 60; // seconds

std::string restedText(const std::optional<TransferJob>& job) {
    if (!job) {
        return "gone from the queue";
    }
    return std::string(TransferState::caseName(job->state.stateCase())) + ": " +
           job->statusDetail.value_or("no detail");
}

// The size of a file, or of every file below a folder.
std::uintmax_t bytesBelow(const fs::path& item) {
    if (!fs::is_directory(fs::symlink_status(item))) {
        return fs::file_size(item);
    }
    std::uintmax_t total = 0;
    for (const auto& each : fs::recursive_directory_iterator(item)) {
        // Folders add nothing, so the total is file contents alone.
        total += each.is_regular_file() ? each.file_size() : 0;
    }
    return total;
}

} // namespace

// These names go into the child's report as well as the failure messages. The switch has no
// default, so a compiler that warns about unhandled enumerators can point out a step added later.
std::string stepName(StagingStep step) {
    switch (step) {
    case StagingStep::temporaryNameSaved:
        return "temporaryNameSaved";
    case StagingStep::payloadMoved:
        return "payloadMoved";
    case StagingStep::itemsCreated:
        return "itemsCreated";
    case StagingStep::progressSaved:
        return "progressSaved";
    case StagingStep::publicationPlanned:
        return "publicationPlanned";
    case StagingStep::publicationMoved:
        return "publicationMoved";
    case StagingStep::published:
        return "published";
    case StagingStep::linkMade:
        return "linkMade";
    case StagingStep::placeholderMade:
        return "placeholderMade";
    case StagingStep::partMoved:
        return "partMoved";
    case StagingStep::probeItemsMade:
        return "probeItemsMade";
    }
    return "?";
}

std::string ChildRun::describe() const {
    return endingText + "; the job rests " + (rested.empty() ? std::string("(unknown)") : rested) +
           "\nsteps passed: " + steps;
}

// The child goes through the whole engine run and leaves only by _exit, so it never returns into
// the test runner's copy of the process. Job and instance are added only if the queue lacks them,
// so the function can be called again on the same data folder to kill a resumed download.
ChildRun runUntilKilled(const TransferJob& job, const ConnectionInstance& instance, const fs::path& data,
                        const KillStep& kill) {
    const fs::path report = data / "child-report";
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(childTimeLimit);
        // Guards both the stream and the count, which the observer and the closing lines below
        // use.
        std::mutex reportMutex;
        std::ofstream out(report);
        int reached = 0;
        try {
            DownloadEngine engine(data, serveSource, {}, [&](StagingStep step) {
                const std::lock_guard lock(reportMutex);
                // The flush of std::endl is needed: _exit does not flush C++ streams, so a
                // buffered line for the very step of the kill would be lost.
                out << "step " << stepName(step) << std::endl;
                // The count rises only on a matching step, because && stops early. For linkMade
                // with occurrence 2, the first linkMade makes it 1 and the engine goes on; the
                // second makes it 2 and the process ends there, with no destructor run.
                if (step == kill.step && ++reached == kill.occurrence) {
                    ::_exit(killedCode);
                }
            });
            // A run after a kill finds the job in the queue, where it goes on.
            if (!engine.queue().instance(instance.id)) {
                engine.queue().addInstance(instance);
            }
            if (!engine.queue().job(job.id)) {
                engine.queue().enqueue({job});
            }
            const std::optional<TransferJob> rested = engine.runToRest(job.id);
            // Declared after the engine, so it is released before the engine is destroyed; a step
            // reported during that destruction can still take the lock.
            const std::lock_guard lock(reportMutex);
            out << "rested " << restedText(rested) << std::endl;
        } catch (const std::exception& error) {
            const std::lock_guard lock(reportMutex);
            out << "rested the engine threw: " << error.what() << std::endl;
            ::_exit(failedCode);
        }
        ::_exit(restedCode);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A death by signal is mapped above 128 to keep it apart from the child's own codes: SIGALRM,
    // signal 14, gives 142, and the default case below subtracts 128 again.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    ChildRun run;
    switch (code) {
    case killedCode:
        run.ending = ChildRun::Ending::killed;
        run.endingText = "killed at " + stepName(kill.step) + " #" + std::to_string(kill.occurrence);
        break;
    case restedCode:
        run.ending = ChildRun::Ending::rested;
        run.endingText = "the download came to rest without reaching " + stepName(kill.step) + " #" +
                         std::to_string(kill.occurrence);
        break;
    case failedCode:
        run.ending = ChildRun::Ending::threw;
        run.endingText = "the engine threw";
        break;
    default:
        run.endingText = code > 128
                             ? "the child ended by signal " + std::to_string(code - 128) +
                                   " (SIGALRM: still running after " + std::to_string(childTimeLimit) + " s)"
                             : "the child ended with code " + std::to_string(code);
    }
    // Read only after waitpid, when the child can write no more. A child that died before resting
    // leaves no rested line, and describe() then says unknown.
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("step ")) {
            run.steps += (run.steps.empty() ? "" : ", ") + line.substr(5);
        } else if (line.starts_with("rested ")) {
            run.rested = line.substr(7);
        }
    }
    return run;
}

// Returns a reason to skip only when the download completed without the kill. Any other ending
// gives nullopt, so that the caller's own assertion reports it as a failure.
std::optional<std::string> notOnThisPath(const ChildRun& child, const KillStep& kill) {
    if (!child.restedCompleted()) {
        return std::nullopt;
    }
    return "not on this file system's path: the download completed without reaching " + stepName(kill.step) +
           " #" + std::to_string(kill.occurrence) + " (it passed: " + child.steps + ")";
}

// Only a file job carries an expected version; a folder job has none. The last part of each remote
// path has to match downloadName, which the checks look for.
TransferJob downloadJobInto(const fs::path& destination, RemoteEntryKind kind, const UUID& instanceID) {
    const bool isFile = kind == RemoteEntryKind::file;
    return TransferJob::make(
        instanceID, isFile ? "/srv/big.bin" : "/srv/tree",
        DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, downloadName(kind)},
        isFile ? std::optional(servedFileVersion()) : std::nullopt, kind);
}

std::string downloadName(RemoteEntryKind kind) {
    return kind == RemoteEntryKind::file ? "big.bin" : "tree";
}

std::string describeFolder(const fs::path& folder) {
    std::ostringstream text;
    std::error_code error;
    // The error_code overloads keep a listing that fails midway from throwing: the loop stops, and
    // the items found so far are returned with a note.
    for (fs::recursive_directory_iterator item(folder, error), end; !error && item != end;
         item.increment(error)) {
        // lstat describes a link itself, not its target. The zeroed struct gives defined output if
        // the item vanishes before the call.
        struct stat status {};
        ::lstat(item->path().c_str(), &status);
        // std::dec has to follow the mode, or the size and every later inode would be printed in
        // octal.
        text << "\n  " << fs::relative(item->path(), folder).string() << (S_ISDIR(status.st_mode) ? "/" : "")
             << " inode " << status.st_ino << " mode " << std::oct << (status.st_mode & 07777) << std::dec;
        if (!S_ISDIR(status.st_mode)) {
            text << " size " << status.st_size;
        }
    }
    if (error) {
        text << "\n  (listing failed: " << error.message() << ")";
    }
    return text.str();
}

// Its assertions return from this function only, so a caller goes on after a failure.
void expectPublishedOnceUnderItsOwnName(const std::optional<TransferJob>& rested, const fs::path& destination,
                                        RemoteEntryKind kind) {
    const std::string name = downloadName(kind);
    SCOPED_TRACE("the download folder holds:" + describeFolder(destination));
    ASSERT_TRUE(rested && rested->state.is(TransferState::Case::completed))
        << "the job rests " << restedText(rested);
    const URL* published = rested->state.completedDestination();
    ASSERT_NE(published, nullptr);
    const fs::path publishedPath = published->path();
    EXPECT_EQ(publishedPath, destination / name) << "published under another name";
    if (kind == RemoteEntryKind::file) {
        expectPublishedFile(publishedPath);
    } else {
        expectPublishedFolder(publishedPath);
    }
    std::set<std::string> expected{name};
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(destination)) {
        const std::string each = item.path().filename().string();
        names.insert(each);
        // What nothing proves the engine's own stays for the user to delete.
        if (!provesIdentities(destination) && each.starts_with(name) && each.ends_with(".partial")) {
            // Added only when found, so a leftover is allowed but not required: with big.bin and
            // big.bin.partial present both sets hold two names, with big.bin alone both hold one.
            expected.insert(each);
        }
    }
    EXPECT_EQ(names, expected) << "the download folder holds something besides the download";
    if (expected.size() > 1) {
        std::string left;
        for (const std::string& each : expected) {
            if (each != name) {
                left += (left.empty() ? "" : ", ") + each + " (" +
                        std::to_string(bytesBelow(destination / each)) + " bytes)";
            }
        }
        ::testing::Test::RecordProperty("unprovenItemsLeft", left);
    }
}

// Stricter than the check it calls, which accepts leftover partial items where identities cannot
// be proven. Here even those fail, since one would show that the resumed job had started a second
// item.
void expectPublishedInPlace(const std::optional<TransferJob>& rested, const fs::path& destination,
                            RemoteEntryKind kind) {
    expectPublishedOnceUnderItsOwnName(rested, destination, kind);
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(destination)) {
        names.insert(item.path().filename().string());
    }
    EXPECT_EQ(names, std::set<std::string>{downloadName(kind)})
        << "the download did not go on in place:" << describeFolder(destination);
}

// Call it before the next engine starts, as a resumed download may move the record on.
std::uint64_t durableRecorded(const fs::path& destination, const UUID& jobID) {
    const fs::path staging =
        DownloadWorkArea::stagingFolder(jobID, URL::fileURL(destination.string(), true)).path();
    try {
        return newestRecord(staging).value().durableBytes();
    } catch (const std::exception&) {
        // Without a readable record nothing counts as durable, so the caller's limit on fetched
        // bytes becomes the full size plus the resume checks.
        return 0;
    }
}

// A range read twice counts twice, which is how fetching durable bytes again shows up in the
// total.
std::uint64_t bytesServed(const FakeRemoteServer& server) {
    std::uint64_t served = 0;
    for (const FakeReadRecord& read : server.reads()) {
        served += read.length;
    }
    return served;
}

// Other items in the destination are not looked at, so a user's own file may lie beside the
// published folder.
void expectPublishedTree(const std::optional<TransferJob>& rested, const fs::path& destination,
                         const std::string& name) {
    ASSERT_TRUE(rested && rested->state.is(TransferState::Case::completed))
        << "the job rests " << restedText(rested);
    ASSERT_NE(rested->state.completedDestination(), nullptr);
    EXPECT_EQ(rested->state.completedDestination()->path(), (destination / name).string());
    expectPublishedFolder(destination / name);
}

void saveAsTheUser(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Closing before the assertion flushes the buffer, so a write that fails only then, as on a
    // full disk, is still noticed.
    out.close();
    ASSERT_TRUE(out) << "could not save " << path;
}

// Meant to be called from SetUp: the skip and the failure return only from this function, and
// GoogleTest then leaves out the test body. An unavailable file system skips the test, while any
// other status but mounted fails it.
void OnMountedFileSystem::mount(FileSystemKind kind, const std::string& name) {
    const MountedFileSystem mounted = MountedFileSystem::of(kind);
    if (mounted.status == MountedFileSystem::Status::unavailable) {
        GTEST_SKIP() << harnessName(kind) << " is not mounted on this machine: " << mounted.reason;
    }
    if (mounted.status != MountedFileSystem::Status::mounted) {
        GTEST_FAIL() << harnessName(kind) << " could not be mounted: " << mounted.reason;
    }
    folder = std::make_unique<FolderOnMount>(mounted.mountPoint, name);
    destination = folder->path() / "Downloads";
    fs::create_directory(destination);
}

} // namespace quillmere::testing
