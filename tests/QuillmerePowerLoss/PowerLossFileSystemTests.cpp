/*
 * Checks the power loss model against short scripts of file calls. Each script has a start made
 * before the recorder is constructed, which therefore counts as durable without a sync, then the
 * calls made while it records, and finally the exact tree that must be left once the power is
 * lost. One table covers ordinary syncs, a second one syncs that are made to fail. Two single
 * tests cover a change the recorder cannot see and a cut while another thread is still writing.
 */
#include "support/PowerLossFileSystem.h"
#include "support/TemporaryDirectory.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

// File calls below one root, made the way the engine makes them (through the C library's functions).
struct Disk {
    fs::path root;

    // An empty name gives the root itself, which is how sync() without an argument syncs the root
    // folder.
    std::string at(const std::string& name) const { return (root / name).string(); }

    // The default flags empty an existing file but keep its inode. Passing O_WRONLY alone
    // overwrites bytes in place from `offset` and leaves the rest.
    void write(const std::string& name, std::string_view data, int flags = O_WRONLY | O_CREAT | O_TRUNC,
               off_t offset = 0) const {
        const int fd = ::open(at(name).c_str(), flags | O_CLOEXEC, 0644);
        // A failed ASSERT returns from this helper only; the script that called it goes on.
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
        ::close(fd);
    }
    void sync(const std::string& name = "") const {
        // Read-only, because a folder cannot be opened for writing and fsync does not need write
        // access.
        const int fd = ::open(at(name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    }
    // A sync that must fail with EIO.
    void failingSync(const std::string& name = "") const {
        const int fd = ::open(at(name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        // EXPECT rather than ASSERT, so that the descriptor is closed even when the sync wrongly
        // succeeds.
        EXPECT_EQ(::fsync(fd), -1);
        EXPECT_EQ(errno, EIO);
        ::close(fd);
    }
    void rename(const std::string& from, const std::string& to) const {
        ASSERT_EQ(::rename(at(from).c_str(), at(to).c_str()), 0) << from;
    }
    void unlink(const std::string& name) const { ASSERT_EQ(::unlink(at(name).c_str()), 0) << name; }
    void makeFolder(const std::string& name) const { ASSERT_EQ(::mkdir(at(name).c_str(), 0755), 0) << name; }
    void removeFolder(const std::string& name) const { ASSERT_EQ(::rmdir(at(name).c_str()), 0) << name; }
    void link(const std::string& from, const std::string& to) const {
        ASSERT_EQ(::link(at(from).c_str(), at(to).c_str()), 0) << from;
    }
};

// Everything below `root`: a folder as "name/" with an empty text, a file with its data.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(item.path(), root).string();
        if (item.is_directory()) {
            tree[name + "/"] = "";
        } else {
            std::ifstream stream(item.path(), std::ios::binary);
            tree[name] = std::string(std::istreambuf_iterator<char>(stream), {});
        }
    }
    return tree;
}

// Gives 0 for a missing item, so a name that did not come back cannot match the inode noted for it
// earlier.
ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

struct Scenario {
    const char* name;
    // May be empty, in which case the recording starts on an empty root.
    std::function<void(const Disk&)> before; // the durable start
    std::function<void(const Disk&)> recorded;
    // The whole tree, compared for equality: a leftover fails the test just as a missing item
    // does.
    std::map<std::string, std::string> after;
    // (a name before the recording, a name after the power loss): the same item, by device and inode.
    std::vector<std::pair<std::string, std::string>> sameItems;
};

// Starts: whatever is there when the recording starts is durable.
void fileA(const Disk& disk) {
    disk.write("a", "x");
}

// The empty folder "t" is there as the target of renames out of "s".
void fileInFolderS(const Disk& disk) {
    disk.makeFolder("s");
    disk.makeFolder("t");
    disk.write("s/a", "x");
}

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

using Tree = std::map<std::string, std::string>;

const Scenario scenarios[] = {
    {"CreatedAndSyncedFileWithoutItsFolderIsLost",
     {},
     [](const Disk& disk) {
         // Syncing the file saves its data, but its name is an entry of the root folder, which is
         // not synced, so nothing leads to the data.
         disk.write("a", "data");
         disk.sync("a");
     },
     Tree{},
     {}},
    {"FileNeverSyncedInASyncedFolderIsEmpty",
     {},
     [](const Disk& disk) {
         // The reverse case: the folder's sync saves the name, while the data was never synced, so
         // the file comes back with size 0.
         disk.write("a", "data");
         disk.sync();
     },
     Tree{{"a", ""}},
     {}},
    {"FileSyncedWithItsFolderIsKept",
     {},
     [](const Disk& disk) {
         disk.write("a", "data");
         disk.sync("a");
         disk.sync();
     },
     Tree{{"a", "data"}},
     {}},
    {"WriteAfterSyncIsCutBack",
     [](const Disk& disk) { disk.write("a", "old"); },
     [](const Disk& disk) {
         disk.write("a", "synced");
         disk.sync("a");
         // The two unsynced writes turn "synced" into "XXnced" and then "XXncedtail". The power
         // loss must undo both the overwritten bytes and the growth from 6 to 10 bytes.
         disk.write("a", "XX", O_WRONLY);
         disk.write("a", "tail", O_WRONLY, 6);
     },
     Tree{{"a", "synced"}},
     {{"a", "a"}}},
    {"SyncFileRangeIsNoSync",
     [](const Disk& disk) { disk.write("a", ""); },
     [](const Disk& disk) {
         disk.write("a", "data");
         // sync_file_range writes out pages but not metadata such as the file's size, so even with
         // all its flags set the durable file stays empty.
         const int fd = ::open(disk.at("a").c_str(), O_RDONLY | O_CLOEXEC);
         ::sync_file_range(fd, 0, 0,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
         ::close(fd);
     },
     Tree{{"a", ""}},
     {}},
    {"RenameInOneFolderWithoutSyncIsUndone",
     fileA,
     [](const Disk& disk) { disk.rename("a", "b"); },
     Tree{{"a", "x"}},
     {{"a", "a"}}},
    {"RenameInOneFolderSyncedIsKept",
     fileA,
     [](const Disk& disk) {
         disk.rename("a", "b");
         disk.sync();
     },
     Tree{{"b", "x"}},
     {{"a", "b"}}},
    {"FileRenamedAcrossFoldersWithOnlyTheTargetSyncedHasBothNames",
     fileInFolderS,
     [](const Disk& disk) {
         // Only "t" has its change saved: the new name is durable, and the removal of the old one
         // from "s" is not. One inode ends up under both names.
         disk.rename("s/a", "t/a");
         disk.sync("t");
     },
     Tree{{"s/", ""}, {"s/a", "x"}, {"t/", ""}, {"t/a", "x"}},
     {{"s/a", "s/a"}, {"s/a", "t/a"}}},
    {"FolderRenamedAcrossFoldersWithOnlyTheTargetSyncedIsThereAlone",
     [](const Disk& disk) {
         disk.makeFolder("s");
         disk.makeFolder("t");
         disk.makeFolder("s/d");
         disk.write("s/d/f", "x");
     },
     [](const Disk& disk) {
         // Unlike a file, a folder cannot be in two places, so the synced new name wins and the
         // old one goes although "s" was not synced. The file inside moves along.
         disk.rename("s/d", "t/d");
         disk.sync("t");
     },
     Tree{{"s/", ""}, {"t/", ""}, {"t/d/", ""}, {"t/d/f", "x"}},
     {{"s/d", "t/d"}, {"s/d/f", "t/d/f"}}},
    {"RenamedWithOnlyTheSourceSyncedIsLost",
     fileInFolderS,
     [](const Disk& disk) {
         // The removal from "s" is durable and the new name in "t" is not, so no name is left for
         // the file.
         disk.rename("s/a", "t/a");
         disk.sync("s");
     },
     Tree{{"s/", ""}, {"t/", ""}},
     {}},
    {"UnlinkWithoutSyncIsUndoneWithTheSameInode",
     fileA,
     [](const Disk& disk) { disk.unlink("a"); },
     Tree{{"a", "x"}},
     {{"a", "a"}}},
    {"UnlinkSyncedIsKept",
     fileA,
     [](const Disk& disk) {
         disk.unlink("a");
         disk.sync();
     },
     Tree{},
     {}},
    {"ReplacingRenameWithoutSyncBringsTheOldFileBack",
     [](const Disk& disk) { disk.write("a", "old"); },
     [](const Disk& disk) {
         // The new file's data is durable, but neither its first name nor the rename is. The old
         // file returns with its own inode, and "a.tmp" is gone.
         disk.write("a.tmp", "new");
         disk.sync("a.tmp");
         disk.rename("a.tmp", "a");
     },
     Tree{{"a", "old"}},
     {{"a", "a"}}},
    {"ReplacingRenameSyncedKeepsTheNewFile",
     [](const Disk& disk) { disk.write("a", "old"); },
     [](const Disk& disk) {
         // The same steps with the root synced at the end. No same item is listed, because "a" is
         // now the inode that was made as "a.tmp".
         disk.write("a.tmp", "new");
         disk.sync("a.tmp");
         disk.rename("a.tmp", "a");
         disk.sync();
     },
     Tree{{"a", "new"}},
     {}},
    {"HardLinkWithoutSyncIsUndone",
     fileA,
     [](const Disk& disk) { disk.link("a", "b"); },
     Tree{{"a", "x"}},
     {{"a", "a"}}},
    {"FolderMadeButNotSyncedIsGoneWithWhatItHolds",
     {},
     [](const Disk& disk) {
         // Syncing "d" saves its entry "f", but the name "d" itself belongs to the root, which is
         // not synced, so the whole branch is lost.
         disk.makeFolder("d");
         disk.write("d/f", "x");
         disk.sync("d/f");
         disk.sync("d");
     },
     Tree{},
     {}},
    {"FolderWhoseParentSyncedItIsThereEmpty",
     {},
     [](const Disk& disk) {
         // Here the root is synced and "d" is not: the folder is there, but its entry "f" is lost
         // even though the file's data was synced.
         disk.makeFolder("d");
         disk.write("d/f", "x");
         disk.sync("d/f");
         disk.sync();
     },
     Tree{{"d/", ""}},
     {}},
    {"RemovedFolderComesBackWithItsDurableEntries",
     [](const Disk& disk) {
         disk.makeFolder("d");
         disk.write("d/f", "x");
     },
     [](const Disk& disk) {
         // Neither removal was synced, so both the folder and its file must return with the inodes
         // they had.
         disk.unlink("d/f");
         disk.removeFolder("d");
     },
     Tree{{"d/", ""}, {"d/f", "x"}},
     {{"d", "d"}, {"d/f", "d/f"}}},
    {"SyncfsCoversEverything",
     [](const Disk& disk) {
         disk.write("a", "old");
         disk.write("b", "gone");
     },
     [](const Disk& disk) {
         // The syncfs below makes all of these changes durable at once, the removal of "b"
         // included, without a sync of any single item.
         disk.makeFolder("d");
         disk.write("d/f", "x");
         disk.write("a", "new");
         disk.unlink("b");
         const int fd = ::open(disk.at("").c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_EQ(::syncfs(fd), 0);
         ::close(fd);
         // Written after the syncfs: the new data of "a" is cut back to "new". The root's sync
         // saves the name "c" but not its data, so "c" is empty.
         disk.write("a", "later");
         disk.write("c", "later");
         disk.sync();
     },
     Tree{{"a", "new"}, {"c", ""}, {"d/", ""}, {"d/f", "x"}},
     {{"a", "a"}}},
    {"StandardLibraryCallsAreRecorded",
     [](const Disk& disk) {
         disk.write("a", "x");
         disk.write("b", "y");
         disk.makeFolder("e");
         disk.write("e/g", "z");
     },
     [](const Disk& disk) {
         // These calls reach the file system through the C++ library, and nothing is synced, so
         // the starting tree must return in full. The last call empties "a" after its move, so its
         // data has to come back as well as its name.
         fs::create_directories(disk.root / "d" / "e");
         std::ofstream(disk.root / "d" / "e" / "f") << "data";
         fs::rename(disk.root / "a", disk.root / "d" / "a");
         fs::remove(disk.root / "b");
         fs::remove_all(disk.root / "e");
         fs::resize_file(disk.root / "d" / "a", 0);
     },
     Tree{{"a", "x"}, {"b", "y"}, {"e/", ""}, {"e/g", "z"}},
     {{"a", "a"}, {"b", "b"}, {"e/g", "e/g"}}},
};

class PowerLossFileSystemTests : public ::testing::TestWithParam<Scenario> {
protected:
    // The order of these members matters: the two paths are built from `directory`, and `disk`
    // from `root`. The morgue lies beside the root, so treeOf does not list it.
    TemporaryDirectory directory;
    fs::path root = directory / "root";
    fs::path morgue = directory / "morgue";
    Disk disk{root};

    void SetUp() override { fs::create_directory(root); }
};

TEST_P(PowerLossFileSystemTests, LeavesWhatAPowerLossLeaves) {
    const Scenario& scenario = GetParam();
    if (scenario.before) {
        scenario.before(disk);
    }
    // Noted before the recording, since the calls may move or remove the items. A name listed
    // twice, like "s/a" in the rename across folders, gives one entry that both pairs are compared
    // with.
    std::map<std::string, ino_t> inodes;
    for (const auto& [before, after] : scenario.sameItems) {
        inodes[before] = inodeOf(root / before);
    }

    // Constructed only after the start is in place: the recorder takes what it finds as durable,
    // and writes made from here on need a sync to survive.
    PowerLossFileSystem recorder({root}, morgue);
    scenario.recorded(disk);
    recorder.losePower();

    EXPECT_EQ(treeOf(root), scenario.after);
    for (const auto& [before, after] : scenario.sameItems) {
        EXPECT_EQ(inodeOf(root / after), inodes.at(before)) << before << " came back as " << after;
    }
    // An empty list means the model followed every call; without this check a matching tree could
    // be a coincidence.
    EXPECT_EQ(recorder.faults(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(morgue)) << "the power loss frees what it did not bring back";
}

// The scenario's name becomes part of the test's name, so it must be unique in its table and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scenarios, PowerLossFileSystemTests, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// A sync made to fail drops what it was to write, and no later sync brings that back.
struct FailedSyncScenario {
    const char* name;
    std::function<void(const Disk&)> before; // the durable start
    // Recorded: `failSync` makes the next sync fail.
    std::function<void(const Disk&, const std::function<void()>& failSync)> recorded;
    std::map<std::string, std::string> after;
};

// Every script here calls failSync immediately before the sync that has to fail, because an
// earlier sync would use up the failure.
const FailedSyncScenario failedSyncScenarios[] = {
    {"AFileKeepsItsSyncedData", [](const Disk& disk) { disk.write("a", "old"); },
     [](const Disk& disk, const auto& failSync) {
         disk.write("a", "new");
         failSync();
         disk.failingSync("a");
         EXPECT_EQ(fs::file_size(disk.root / "a"), 3u);
         EXPECT_EQ(treeOf(disk.root), (Tree{{"a", "old"}})) << "the dropped data is gone at once";
         // This sync succeeds, yet "new" must not return: the failed one has already dropped it,
         // and there is nothing left to write.
         disk.sync("a");
     },
     Tree{{"a", "old"}}},
    {"AFileWrittenAgainAfterTheFailureKeepsTheNewData", [](const Disk& disk) { disk.write("a", "old"); },
     [](const Disk& disk, const auto& failSync) {
         disk.write("a", "new");
         failSync();
         disk.failingSync("a");
         // A new write after the failure is new data, so the sync that follows covers it as usual.
         disk.write("a", "again");
         disk.sync("a");
     },
     Tree{{"a", "again"}}},
    {"ANameMadeBeforeAFailedFolderSyncIsLost", nullptr,
     [](const Disk& disk, const auto& failSync) {
         // The file's data is synced before the failure is armed, so what the failed folder sync
         // drops is the name alone. The second folder sync succeeds without saving it.
         disk.write("a", "x");
         disk.sync("a");
         failSync();
         disk.failingSync();
         disk.sync();
     },
     Tree{}},
    {"ARemovalBeforeAFailedFolderSyncIsLost", [](const Disk& disk) { disk.write("a", "x"); },
     [](const Disk& disk, const auto& failSync) {
         // The failed sync drops the removal, so the durable name "a" stays and the file returns
         // in spite of the later success.
         disk.unlink("a");
         failSync();
         disk.failingSync();
         disk.sync();
     },
     Tree{{"a", "x"}}},
    {"ANameChangedAgainAfterTheFailureIsSynced", nullptr,
     [](const Disk& disk, const auto& failSync) {
         disk.write("a", "x");
         disk.sync("a");
         failSync();
         disk.failingSync();
         // The rename changes the folder anew, so the next sync saves "b", although the name "a"
         // it came from was dropped.
         disk.rename("a", "b");
         disk.sync();
     },
     Tree{{"b", "x"}}},
    {"AFailedFileSystemSyncDropsNamesAndData", [](const Disk& disk) { disk.write("a", "old"); },
     [](const Disk& disk, const auto& failSync) {
         // One failed syncfs drops both kinds of change: the data of "a" and the name "b". The
         // three successful syncs after it bring neither back.
         disk.write("a", "new");
         disk.write("b", "x");
         failSync();
         const int fd = ::open(disk.root.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_EQ(::syncfs(fd), -1);
         EXPECT_EQ(errno, EIO);
         ::close(fd);
         disk.sync("a");
         disk.sync("b");
         disk.sync();
     },
     Tree{{"a", "old"}}},
};

void PrintTo(const FailedSyncScenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

class PowerLossFileSystemFailedSyncTests : public ::testing::TestWithParam<FailedSyncScenario> {};

TEST_P(PowerLossFileSystemFailedSyncTests, ALaterSuccessDoesNotCoverWhatTheFailedSyncDropped) {
    const FailedSyncScenario& scenario = GetParam();
    TemporaryDirectory directory;
    const Disk disk{directory / "root"};
    fs::create_directory(disk.root);
    if (scenario.before) {
        scenario.before(disk);
    }

    PowerLossFileSystem recorder({disk.root}, directory / "morgue");
    // Passed as a callback, so that a script can make its ordinary syncs first and arm the failure
    // at the point it chooses.
    scenario.recorded(disk, [&] { recorder.failSync(1); });
    recorder.losePower();

    EXPECT_EQ(treeOf(disk.root), scenario.after);
    EXPECT_EQ(recorder.faults(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerLossFileSystemFailedSyncTests,
                         ::testing::ValuesIn(failedSyncScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PowerLossFileSystemFaultTests, AChangeMadeBehindTheRecordersBackIsAFault) {
    TemporaryDirectory directory;
    fs::create_directory(directory / "root");
    Disk{directory / "root"}.write("a", "x");
    PowerLossFileSystem recorder({directory / "root"}, directory / "morgue");

    // A system call that no C library function made: the recorder cannot see it.
    ASSERT_EQ(::syscall(SYS_unlinkat, AT_FDCWD, (directory / "root" / "a").c_str(), 0), 0);
    recorder.losePower();

    // The scenario tests require an empty list; here the recorder has to report that the disk
    // differs from what it recorded.
    EXPECT_FALSE(recorder.faults().empty());
}

TEST(PowerLossFileSystemCutTests, TheCutStopsEveryOtherThreadsChanges) {
    TemporaryDirectory directory;
    const fs::path root = directory / "root";
    fs::create_directory(root);
    Disk{root}.write("a", "");
    constexpr int cutCode = 77;

    // The cut ends the whole process with the given code, so it has to happen in a child, while
    // the parent looks at what is left.
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        PowerLossFileSystem recorder({root}, directory / "morgue");
        // Set after the fsync, so the cut cannot come before "synced" is durable and the expected
        // text does not depend on timing.
        std::atomic<bool> synced = false;
        std::thread writer([&] {
            const int fd = ::open((root / "a").c_str(), O_WRONLY | O_CLOEXEC);
            const std::string data = "synced";
            ::pwrite(fd, data.data(), data.size(), 0);
            ::fsync(fd);
            synced = true;
            // Writes without end and without a sync over offsets 0 to 63, so the file may have
            // grown to 64 bytes when the power goes.
            for (off_t offset = 0;; offset = (offset + 1) % 64) {
                ::pwrite(fd, "x", 1, offset);
            }
        });
        while (!synced) {
            std::this_thread::yield();
        }
        // The writer is never joined; it runs until the cut ends the process, and none of its
        // later writes may show up in the file.
        recorder.cut(cutCode);
    }
    int status = 0;
    ::waitpid(child, &status, 0);

    // A child killed by its alarm did not exit by itself, so a cut that hangs fails here and the
    // tree is not examined.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == cutCode) << "status " << status;
    // Exactly the six synced bytes: an "x" in the text or a longer file would mean that a write
    // got past the cut.
    EXPECT_EQ(treeOf(root), (std::map<std::string, std::string>{{"a", "synced"}}));
    EXPECT_FALSE(fs::exists(directory / "morgue"));
}

} // namespace
} // namespace quillmere::testing
