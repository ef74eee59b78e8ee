#pragma once

#include "QuillmereTransfers/Queue/TransferQueueStore.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

// What the power-loss tests share: the child process that runs the engine until the power goes, and the
// checks of what the next start finds.
namespace quillmere::testing::powercuts {

// How the child ends.
constexpr int cutCode = 77;        // the power went at the point
constexpr int notReachedCode = 3;  // the download ended without passing the point
constexpr int failedCode = 4;      // the engine failed before the point
constexpr int signalled = 128;     // plus the signal that ended it
constexpr int childTimeLimit = 30; // seconds

// What a child's exit code says.
std::string childEnding(int code);

// Runs `body` in a child process that ends it (with one of the codes above) within childTimeLimit; returns
// the child's exit code.
int runInChild(const std::function<void()>& body);

bool isBelow(const std::string& path, const std::filesystem::path& folder);

// Every item below `folder` with its inode and size (a folder's size is left out): what a failure shows.
std::string describeFolder(const std::filesystem::path& folder);

ino_t inodeOf(const std::filesystem::path& path);

// The queue as stored in `data` after a power loss holds the last commit that returned according to
// `commitLog`, or one under way: a failure is added otherwise. Returns the stored queue (nullopt when none
// is stored or it cannot be read).
std::optional<TransferQueueSnapshot>
expectQueueHoldsEveryReturnedCommit(const std::filesystem::path& data,
                                    const std::filesystem::path& commitLog);

} // namespace quillmere::testing::powercuts
