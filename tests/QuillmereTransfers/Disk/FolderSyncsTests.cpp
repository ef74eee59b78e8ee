#include "QuillmereTransfers/Disk/FolderSyncs.h"
#include "support/TemporaryDirectory.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryDirectory;

std::uint64_t inodeOf(int fd) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return status.st_ino;
}

// Syncs that wait until the test ends them, each noted by the name the test gave its item (a file system's
// sync by "syncfs", a look at a file's write-back by "written back" and the file's name). Syncs of items the
// test named "direct" end at once, failing while failDirect is set.
class HeldSyncs {
public:
    void name(int fd, const std::string& name) { names_[inodeOf(fd)] = name; }

    FolderSyncs::Sync sync() {
        return [this](FolderSyncs::Kind kind, int fd) {
            const std::string name = kind == FolderSyncs::Kind::fileSystem ? std::string("syncfs")
                                     : kind == FolderSyncs::Kind::writtenBack
                                         ? "written back " + names_.at(inodeOf(fd))
                                         : names_.at(inodeOf(fd));
            std::unique_lock lock(mutex_);
            started_.push_back(name);
            if (refused_) {
                throw std::system_error(EIO, std::generic_category(), "unexpected sync " + name);
            }
            const std::size_t run = started_.size() - 1;
            changed_.notify_all();
            changed_.wait(lock, [&] { return outcomes_.contains(run); });
            if (!outcomes_.at(run)) {
                throw std::system_error(EIO, std::generic_category(), "sync " + name);
            }
        };
    }
    // Waits until `count` syncs have started; their items in order.
    std::vector<std::string> started(std::size_t count) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 30s, [&] { return started_.size() >= count; }));
        return started_;
    }
    std::size_t startedSoFar() {
        std::lock_guard lock(mutex_);
        return started_.size();
    }
    // While refused, a sync is noted and fails at once: one the test does not expect ends nothing.
    void refuse(bool refused) {
        std::lock_guard lock(mutex_);
        refused_ = refused;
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
    bool refused_ = false;
};

std::string outcome(const std::function<void()>& sync) {
    try {
        sync();
        return "synced";
    } catch (const std::system_error&) {
        return "failed";
    }
}

std::future<std::string> syncIn(FolderSyncs& syncs, const LocalFolder& folder, FolderSyncs::Mark since) {
    return std::async(std::launch::async,
                      [&syncs, &folder, since] { return outcome([&] { syncs.sync(folder, since); }); });
}

// Two folders and a file on one file system, the syncs held.
struct Fixture {
    TemporaryDirectory directory;
    LocalFolder a = makeFolder("a");
    LocalFolder b = makeFolder("b");
    FileDescriptor file = a.createFile("data", O_WRONLY, 0600);
    HeldSyncs held;
    FolderSyncs syncs{held.sync()};

    Fixture() {
        held.name(a.fd(), "a");
        held.name(b.fd(), "b");
        held.name(file.get(), "file");
    }

    LocalFolder makeFolder(const std::string& name) {
        std::filesystem::create_directory(directory / name);
        return LocalFolder::open((directory / name).string());
    }
};

TEST(FolderSyncs, FoldersSyncApartAndAFailedSyncFailsItsCaller) {
    Fixture f;
    auto first = syncIn(f.syncs, f.a, f.syncs.mark(f.a));
    ASSERT_EQ(f.held.started(1), std::vector<std::string>{"a"});
    // Another folder's sync is not held up by this one's.
    auto other = syncIn(f.syncs, f.b, f.syncs.mark(f.b));
    ASSERT_EQ(f.held.started(2), (std::vector<std::string>{"a", "b"}));
    f.held.end(1, true);
    EXPECT_EQ(other.get(), "synced");
    f.held.end(0, false);
    EXPECT_EQ(first.get(), "failed");
}

// A change made before a failed sync may be lost, whoever made that sync and however: no later success covers
// it. Each case makes a change (reads its mark) at some point around a failed sync of the same file system,
// then syncs a folder; a change made after the failure is covered.
TEST(FolderSyncs, AFailedSyncOnTheFileSystemFailsEveryChangeMadeBeforeIt) {
    // The ways a sync fails: a's folder sync while the change's caller waits for its own (shared) run or
    // after, a direct sync of a file's data, a sync of the whole file system.
    enum class Failing { sharedRun, otherFolder, fileData, fileSystem };
    const struct {
        const char* name;
        Failing failing;
    } cases[] = {
        {"the folder's own sync, which the change's caller asks for only after it failed",
         Failing::sharedRun},
        {"another folder's sync", Failing::otherFolder},
        {"a sync of a file's data", Failing::fileData},
        {"a sync of the whole file system", Failing::fileSystem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The change is made while the failing sync runs.
        std::future<std::string> failing;
        const FolderSyncs::Mark before = f.syncs.mark(f.a);
        switch (c.failing) {
        case Failing::sharedRun:
        case Failing::otherFolder:
            failing = syncIn(f.syncs, c.failing == Failing::sharedRun ? f.a : f.b, before);
            break;
        case Failing::fileData:
            failing = std::async(std::launch::async,
                                 [&] { return outcome([&] { f.syncs.syncFile(f.file.get(), before); }); });
            break;
        case Failing::fileSystem:
            failing = std::async(std::launch::async,
                                 [&] { return outcome([&] { f.syncs.syncFileSystem(f.a, before); }); });
            break;
        }
        ASSERT_EQ(f.held.started(1).size(), 1u);
        const FolderSyncs::Mark changeMade = f.syncs.mark(f.a);
        EXPECT_FALSE(changeMade.afterFailure());
        f.held.end(0, false);
        EXPECT_EQ(failing.get(), "failed");

        // Asked only now, the sync of a's entries fails at once: no run could cover the change.
        f.held.refuse(true);
        EXPECT_EQ(syncIn(f.syncs, f.a, changeMade).get(), "failed");
        EXPECT_THROW(f.syncs.syncFile(f.file.get(), changeMade), std::system_error);
        EXPECT_THROW(f.syncs.syncFileSystem(f.b, changeMade), std::system_error);
        EXPECT_EQ(f.held.startedSoFar(), 1u) << "a sync for a change that no sync can cover any more";
        f.held.refuse(false);

        // Made again after the failure, the change is covered by the next sync.
        const FolderSyncs::Mark again = f.syncs.mark(f.a);
        EXPECT_TRUE(again.afterFailure());
        // Counted before the sync is asked for, which may start at once.
        const std::size_t startedBefore = f.held.startedSoFar();
        auto retried = syncIn(f.syncs, f.a, again);
        const std::vector<std::string> started = f.held.started(startedBefore + 1);
        ASSERT_EQ(started.back(), "a");
        f.held.end(started.size() - 1, true);
        EXPECT_EQ(retried.get(), "synced");
    }
}

// A caller whose own run began before another sync on the file system failed, and ends well after it, is
// not covered: the failure may have dropped its change, which that run found already written or not at all.
TEST(FolderSyncs, ARunThatEndsAfterAnotherSyncFailedCoversNothingMadeBeforeThatFailure) {
    Fixture f;
    auto own = syncIn(f.syncs, f.b, f.syncs.mark(f.b));
    ASSERT_EQ(f.held.started(1), std::vector<std::string>{"b"});
    auto failing = syncIn(f.syncs, f.a, f.syncs.mark(f.a));
    ASSERT_EQ(f.held.started(2), (std::vector<std::string>{"b", "a"}));
    f.held.end(1, false);
    EXPECT_EQ(failing.get(), "failed");
    f.held.end(0, true);
    EXPECT_EQ(own.get(), "failed");
}

// Sharing the file system's syncs, a file's caller that asks while a folder's sync of it runs makes no sync
// beside it: it waits for the next one, then asks after its own write-back, whose failure is that caller's
// alone and counts in the record that the engine's other syncs keep too.
TEST(FolderSyncs, SharingTheFileSystemAFileWaitsForTheNextSyncOfItAndAsksAfterItsOwnWriteBack) {
    Fixture f;
    const std::shared_ptr<FolderSyncs> shared = f.syncs.sharingFileSystem();
    const FolderSyncs::Mark before = f.syncs.mark(f.a);
    auto first = syncIn(*shared, f.a, before);
    ASSERT_EQ(f.held.started(1), std::vector<std::string>{"syncfs"});
    auto file = std::async(std::launch::async,
                           [&] { return outcome([&] { shared->syncFileData(f.file.get(), before); }); });
    EXPECT_EQ(file.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(f.held.startedSoFar(), 1u) << "a sync beside the one running";
    f.held.end(0, true);
    EXPECT_EQ(first.get(), "synced");
    ASSERT_EQ(f.held.started(2), (std::vector<std::string>{"syncfs", "syncfs"}));
    f.held.end(1, true);
    ASSERT_EQ(f.held.started(3), (std::vector<std::string>{"syncfs", "syncfs", "written back file"}));
    f.held.end(2, false);
    EXPECT_EQ(file.get(), "failed");

    // The failure is the file system's, for the engine's own syncs as for the shared ones.
    f.held.refuse(true);
    EXPECT_THROW(f.syncs.syncFile(f.file.get(), before), std::system_error);
    EXPECT_EQ(syncIn(*shared, f.a, before).get(), "failed");
    EXPECT_EQ(f.held.startedSoFar(), 3u);
    EXPECT_TRUE(f.syncs.mark(f.a).afterFailure());
}

} // namespace
} // namespace quillmere
