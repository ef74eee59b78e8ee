/*
 * Runs a body in a forked child, turns the child's exit code into words for a failure message, and
 * inspects the folders and the queue that are left. The number runInChild returns is the one
 * childEnding reads. The queue check loads the stored queue in the parent and compares its text
 * with the texts that the commit log accepts.
 */
#include "PowerLossChecks.h"

#include "QueueCommitLog.h"
#include "support/PowerLossFileSystem.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmere::testing::powercuts {

namespace fs = std::filesystem;

std::string childEnding(int code) {
    switch (code) {
    case cutCode:
        return "the power went at the point";
    case notReachedCode:
        return "the download and its removal ended without reaching the point";
    case failedCode:
        return "the engine failed before the point (see its output)";
    case PowerLossFileSystem::untrustedExitCode:
        return "the power loss model could not follow the file calls (see its output)";
    case signalled + SIGALRM:
        return "the child was still running after " + std::to_string(childTimeLimit) + " s";
    default:
        return "the child ended otherwise (code " + std::to_string(code) + ")";
    }
}

// A body that returns normally ends in notReachedCode, so a test can tell "never got to the cut"
// from the cut itself.
int runInChild(const std::function<void()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(childTimeLimit);
        body();
        ::_exit(notReachedCode);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A death by signal is moved above 128: the alarm's SIGALRM, 14 on Linux, becomes 142, which
    // childEnding reports as the time limit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : signalled + WTERMSIG(status);
}

// The added slash keeps siblings apart: "/r/Data2/x" is not below "/r/Data", and neither is
// "/r/Data" itself.
bool isBelow(const std::string& path, const fs::path& folder) {
    const std::string prefix = folder.string() + "/";
    return path.starts_with(prefix);
}

std::string describeFolder(const fs::path& folder) {
    std::ostringstream text;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        struct stat status {};
        ::lstat(item.path().c_str(), &status);
        text << "\n  " << fs::relative(item.path(), folder).string() << (S_ISDIR(status.st_mode) ? "/" : "")
             << " inode " << status.st_ino;
        if (!S_ISDIR(status.st_mode)) {
            text << " size " << status.st_size;
        }
    }
    return text.str();
}

// Returns 0 when the item cannot be read. A symbolic link gives its own inode, not its target's.
ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

std::optional<TransferQueueSnapshot> expectQueueHoldsEveryReturnedCommit(const fs::path& data,
                                                                         const fs::path& commitLog) {
    const CommitLog log = CommitLog::read(commitLog);
    std::optional<TransferQueueSnapshot> stored;
    try {
        stored = JSONTransferQueueStore(data / "transfers.json").load();
    } catch (const std::exception& error) {
        // An unreadable queue fails the test here, because the caller gets the same nullopt as for
        // a queue that was never stored.
        ADD_FAILURE() << "the queue cannot be read after the power loss: " << error.what();
        return std::nullopt;
    }
    const std::vector<std::string> acceptable = log.acceptable();
    const std::string text = snapshotText(stored);
    EXPECT_NE(std::find(acceptable.begin(), acceptable.end(), text), acceptable.end())
        << "the queue after the power loss:\n  " << text << "\nthe last commit that returned:\n  "
        << acceptable.front() << "\nand " << log.underWay.size() << " commits under way";
    return stored;
}

} // namespace quillmere::testing::powercuts
