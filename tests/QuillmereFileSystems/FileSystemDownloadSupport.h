#pragma once

#include "MountedFileSystem.h"
#include "QuillmereCore/ConnectionInstance.h"
#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Job/TransferJob.h"
#include "support/FakeRemoteSession.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

// What the downloads on real file systems share: the engine run in a child until a kill, the jobs, and what
// the download folder must hold at the end.
namespace quillmere::testing {

// A step where the engine is killed: the `occurrence`-th time the download reaches `step`.
struct KillStep {
    StagingStep step;
    int occurrence;
    const char* name;
};

// How a run of the engine in a child process ended.
struct ChildRun {
    enum class Ending { killed, rested, threw, other };
    Ending ending = Ending::other;
    std::string endingText; // how the child ended, in words
    std::string steps;      // the steps the download passed, in order
    std::string rested;     // how the job rested, when the child was not killed

    bool killed() const { return ending == Ending::killed; }
    bool restedCompleted() const { return ending == Ending::rested && rested.starts_with("completed"); }
    // All of the above, for a failure's message.
    std::string describe() const;
};

// Runs the engine in a child, as the application would run it (`job` queued, then passes until it rests),
// until the download reaches `kill` (the step's `occurrence`-th time); the child then ends at once, the way
// a kill ends it: no destructor, no flush, no clean-up. The queue lives in `data`.
ChildRun runUntilKilled(const TransferJob& job, const ConnectionInstance& instance,
                        const std::filesystem::path& data, const KillStep& kill);
std::string stepName(StagingStep step);
// Why a test killing at `kill` does not apply, where the download completed without reaching it: this file
// system's path does not pass the step.
std::optional<std::string> notOnThisPath(const ChildRun& child, const KillStep& kill);

// The tests' jobs: "/srv/big.bin" (a file of three chunks) or "/srv/tree" (a folder holding one and a few
// small files), as interrupted::serveSource serves them, into `destination` under their own names.
TransferJob downloadJobInto(const std::filesystem::path& destination, RemoteEntryKind kind,
                            const UUID& instanceID);
std::string downloadName(RemoteEntryKind kind);

// The job rests completed, published once under its own name in `destination` with the served bytes, and
// the folder holds nothing else: where the file system proves no identities, only an unproven ".partial"
// item of the download may stay beside it.
void expectPublishedOnceUnderItsOwnName(const std::optional<TransferJob>& rested,
                                        const std::filesystem::path& destination, RemoteEntryKind kind);
// As expectPublishedOnceUnderItsOwnName, and nothing at all beside it: the download went on in place.
void expectPublishedInPlace(const std::optional<TransferJob>& rested,
                            const std::filesystem::path& destination, RemoteEntryKind kind);
// What the manifest of the job's staging folder in `destination` records as durable; 0 without one.
std::uint64_t durableRecorded(const std::filesystem::path& destination, const UUID& jobID);
// The bytes a server served, every read counted.
std::uint64_t bytesServed(const FakeRemoteServer& server);
// The folder job rests completed, published as `name` in `destination` with the served items.
void expectPublishedTree(const std::optional<TransferJob>& rested, const std::filesystem::path& destination,
                         const std::string& name = "tree");
// Saves `text` at `path` as a program saving a new file writes it: no atomic replacement, nothing cut.
void saveAsTheUser(const std::filesystem::path& path, const std::string& text);
// Every item below `folder` with its inode and size: what a failure shows.
std::string describeFolder(const std::filesystem::path& folder);

// A test's folder on the mounted file system (skipped or failed, with the harness's reason, where it is not
// mounted) and a data folder for the queue on the local disk.
class OnMountedFileSystem {
protected:
    std::unique_ptr<FolderOnMount> folder;
    std::filesystem::path destination; // the download folder, on the mounted file system
    TemporaryDirectory data;           // the queue's folder

    // Skips or fails the test when the file system is not mounted.
    void mount(FileSystemKind kind, const std::string& name);
};

} // namespace quillmere::testing
