#include "QuillmereTransfers/FolderSyncs.h"
#include "QuillmereTransfers/LocalIdentity.h"
#include "support/TemporaryDirectory.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryDirectory;

// Folder syncs that wait until the test ends them, each noted by the folder's name.
class HeldSyncs {
public:
    void name(const LocalFolder& folder, const std::string& name) {
        names_[LocalIdentity::ofDescriptor(folder.fd()).inode] = name;
    }

    FolderSyncs::Sync sync() {
        return [this](const LocalFolder& folder) {
            std::unique_lock lock(mutex_);
            started_.push_back(names_.at(LocalIdentity::ofDescriptor(folder.fd()).inode));
            const std::size_t run = started_.size() - 1;
            changed_.notify_all();
            changed_.wait(lock, [&] { return outcomes_.contains(run); });
            if (!outcomes_.at(run)) {
                throw std::system_error(EIO, std::generic_category(), "sync folder");
            }
        };
    }
    // Waits until `count` syncs have started; their folders in order.
    std::vector<std::string> started(std::size_t count) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 30s, [&] { return started_.size() >= count; }));
        return started_;
    }
    void end(std::size_t run, bool succeeds) {
        std::lock_guard lock(mutex_);
        outcomes_[run] = succeeds;
        changed_.notify_all();
    }

private:
    std::map<std::uint64_t, std::string> names_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> started_;
    std::map<std::size_t, bool> outcomes_;
};

std::future<std::string> syncIn(FolderSyncs& syncs, const LocalFolder& folder) {
    return std::async(std::launch::async, [&syncs, &folder] {
        try {
            syncs.sync(folder);
            return std::string("synced");
        } catch (const std::system_error&) {
            return std::string("failed");
        }
    });
}

TEST(FolderSyncs, FoldersSyncApartAndAFailedSyncIsNeverCoveredByTheNextOne) {
    TemporaryDirectory directory;
    std::filesystem::create_directory(directory / "a");
    std::filesystem::create_directory(directory / "b");
    const LocalFolder a = LocalFolder::open((directory / "a").string());
    const LocalFolder b = LocalFolder::open((directory / "b").string());
    HeldSyncs held;
    held.name(a, "a");
    held.name(b, "b");
    FolderSyncs syncs(held.sync());

    auto first = syncIn(syncs, a);
    ASSERT_EQ(held.started(1), std::vector<std::string>{"a"});
    // Another folder's sync is not held up by this one's.
    auto other = syncIn(syncs, b);
    ASSERT_EQ(held.started(2), (std::vector<std::string>{"a", "b"}));
    held.end(1, true);
    EXPECT_EQ(other.get(), "synced");

    held.end(0, false);
    EXPECT_EQ(first.get(), "failed");
    // The change the failed sync was for may be lost: the next caller's sync is its own, and covers only
    // what was made before it.
    auto next = syncIn(syncs, a);
    ASSERT_EQ(held.started(3), (std::vector<std::string>{"a", "b", "a"}));
    held.end(2, true);
    EXPECT_EQ(next.get(), "synced");
}

} // namespace
} // namespace quillmere
