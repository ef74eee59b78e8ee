#include "QuillmereTransfers/Disk/LocalIdentity.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadTestSupport.h"

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

// One item's attributes as a file system reads them, with or without a birth time and a generation.
struct ItemAttributes {
    std::uint64_t inode = 7;
    std::optional<std::int64_t> birthTime;
    std::optional<std::uint32_t> generation;
};

// Answers every identity request with the attributes a test gives it.
class ScriptedIdentityAttributes final : public IdentityAttributes {
public:
    ItemAttributes item;

    int statx(int, const char*, int, unsigned, struct statx& status) const override {
        constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;
        status = {};
        status.stx_mask = STATX_TYPE | STATX_INO | (item.birthTime ? STATX_BTIME : 0u);
        status.stx_mode = S_IFREG | 0644;
        status.stx_dev_major = 259;
        status.stx_dev_minor = 2;
        status.stx_ino = item.inode;
        if (item.birthTime) {
            status.stx_btime.tv_sec = *item.birthTime / nanosecondsPerSecond;
            status.stx_btime.tv_nsec = static_cast<std::uint32_t>(*item.birthTime % nanosecondsPerSecond);
        }
        return 0;
    }
    std::optional<std::uint32_t> generation(int) const override { return item.generation; }
};

constexpr std::int64_t born = 1'797'316'942'919'467'719;
constexpr std::int64_t nextClockStep = born + 4'000'000; // ext4 stamps items from a 4 ms clock
constexpr std::uint32_t generation = 3'141'592'653;
constexpr std::uint32_t nextGeneration = 27'182'818;

// A recorded identity, kept in a manifest and read back, against the item found at its place later.
TEST(LocalIdentityTests, AnItemIsProvenByItsGenerationElseByItsBirthTime) {
    struct Case {
        const char* name;
        ItemAttributes recorded;
        ItemAttributes current;
        bool matches;
        bool proves;
    };
    const Case cases[] = {
        {"generation and birth time, the same item",
         {7, born, generation},
         {7, born, generation},
         true,
         true},
        {"generation and birth time, inode reused within one clock step",
         {7, born, generation},
         {7, born, nextGeneration},
         false,
         false},
        {"generation and birth time, inode reused later",
         {7, born, generation},
         {7, nextClockStep, nextGeneration},
         false,
         false},
        {"generation alone (ext4 with small inodes), the same item",
         {7, std::nullopt, generation},
         {7, std::nullopt, generation},
         true,
         true},
        {"generation alone, inode reused",
         {7, std::nullopt, generation},
         {7, std::nullopt, nextGeneration},
         false,
         false},
        {"birth time alone (no generation kept), the same item",
         {7, born, std::nullopt},
         {7, born, std::nullopt},
         true,
         true},
        {"birth time alone, inode reused later",
         {7, born, std::nullopt},
         {7, nextClockStep, std::nullopt},
         false,
         false},
        {"neither (FUSE, network file systems), the same item",
         {7, std::nullopt, std::nullopt},
         {7, std::nullopt, std::nullopt},
         true,
         false},
        {"neither, inode reused: nothing tells",
         {7, std::nullopt, std::nullopt},
         {7, born, generation},
         true,
         false},
        {"recorded before generations were kept, the same item read with one",
         {7, born, std::nullopt},
         {7, born, generation},
         true,
         true},
        {"recorded before generations were kept, inode reused later",
         {7, born, std::nullopt},
         {7, nextClockStep, nextGeneration},
         false,
         false},
        {"generation recorded, the item read without one",
         {7, born, generation},
         {7, born, std::nullopt},
         true,
         false},
        {"another inode", {7, born, generation}, {8, born, generation}, false, false},
    };
    TemporaryDirectory directory;
    writeFileAtomically(directory / "item", "x");
    const FileDescriptor item(::open((directory / "item").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(item);
    ScriptedIdentityAttributes attributes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attributes.item = c.recorded;
        const LocalIdentity recorded =
            localIdentityFromJson(toJson(LocalIdentity::ofDescriptor(item.get(), attributes)));
        attributes.item = c.current;
        const LocalIdentity current = LocalIdentity::ofDescriptor(item.get(), attributes);
        EXPECT_EQ(recorded.matches(current), c.matches);
        EXPECT_EQ(recorded.proves(current), c.proves);
    }
}

// Runs a program with its output dropped; its exit code, or -1 when it could not run or was killed.
int runQuietly(const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A journalled ext4 in an image file in `folder`, mounted through a loop device while the object lives.
// Throws std::runtime_error saying why where it cannot be made (it needs root, mkfs.ext4 and a loop device).
class Ext4Image {
public:
    explicit Ext4Image(const fs::path& folder) : root_(folder / "mounted") {
        if (::geteuid() != 0) {
            throw std::runtime_error("mounting an image needs root");
        }
        const fs::path image = folder / "ext4.img";
        std::ofstream(image).close();
        fs::resize_file(image, imageBytes);
        if (runQuietly({"mkfs.ext4", "-q", "-F", image.string()}) != 0) {
            throw std::runtime_error("mkfs.ext4 is missing or failed");
        }
        fs::create_directory(root_);
        if (runQuietly({"mount", "-o", "loop,nosuid,nodev", image.string(), root_.string()}) != 0) {
            throw std::runtime_error("mount -o loop failed (no free loop device?)");
        }
    }
    ~Ext4Image() {
        if (::umount2(root_.c_str(), 0) != 0) {
            ::umount2(root_.c_str(), MNT_DETACH);
        }
    }
    Ext4Image(const Ext4Image&) = delete;
    Ext4Image& operator=(const Ext4Image&) = delete;

    const fs::path& root() const { return root_; }

private:
    static constexpr std::uintmax_t imageBytes = 32 * 1024 * 1024;
    fs::path root_;
};

bool isExt4(const fs::path& folder) {
    struct statfs status {};
    return ::statfs(folder.c_str(), &status) == 0 && status.f_type == EXT4_SUPER_MAGIC;
}

// A journalled ext4 hands a freed inode number out again at once, usually within the same clock step of its
// birth times: only the generation tells the new item from the old. Elsewhere a freed number may wait (ext4
// without a journal holds it back for a minute, XFS frees inodes in clusters) or never come back (Btrfs and
// tmpfs count up), and the check would pass without meeting a reused inode: so it runs on an ext4 image
// where the test folder is not ext4 and one can be mounted, and is skipped, saying why, where no inode came
// back.
TEST(LocalIdentityTests, AnItemThatTookAFreedInodeIsNeverProvenTheOldOne) {
    TemporaryDirectory directory;
    std::optional<Ext4Image> image; // unmounted before the directory goes
    std::string imageProblem;
    fs::path folder = directory.path();
    if (!isExt4(folder)) {
        try {
            image.emplace(directory.path());
            folder = image->root();
        } catch (const std::exception& error) {
            imageProblem = error.what();
        }
    }
    const URL url = URL::fileURL((folder / "item").string());
    writeFileAtomically(folder / "item", "ours");
    LocalIdentity previous = LocalIdentity::of(url);
    if (!previous.generation) {
        GTEST_SKIP() << "the file system of " << folder << " keeps no inode generation"
                     << (imageProblem.empty() ? "" : ", and no ext4 image could be mounted: " + imageProblem);
    }
    int reused = 0;
    for (int round = 0; round < 100; ++round) {
        fs::remove(folder / "item");
        writeFileAtomically(folder / "item", "someone else's");
        const LocalIdentity current = LocalIdentity::of(url);
        reused += current.inode == previous.inode ? 1 : 0;
        EXPECT_FALSE(previous.proves(current)) << "round " << round;
        EXPECT_TRUE(current.proves(LocalIdentity::of(url)));
        previous = current;
    }
    RecordProperty("inodesReused", reused);
    if (reused == 0) {
        GTEST_SKIP() << "the file system of " << folder << " handed no freed inode out again"
                     << (imageProblem.empty() ? "" : ", and no ext4 image could be mounted: " + imageProblem);
    }
}

TEST(LocalIdentityTests, StoredGenerationIsOptionalAndUnsigned) {
    const LocalIdentity identity{1, 2, born, generation};
    const Json stored = toJson(identity);
    EXPECT_EQ(stored["generation"], generation);
    EXPECT_EQ(localIdentityFromJson(stored), identity);
    EXPECT_EQ(localIdentityFromJson(Json{{"device", 1}, {"inode", 2}, {"birthTime", born}}),
              (LocalIdentity{1, 2, born, std::nullopt}))
        << "identities recorded before generations were kept";
    EXPECT_THROW(localIdentityFromJson(Json{{"device", 1}, {"inode", 2}, {"generation", 4'294'967'296}}),
                 JsonDecodingError);
    EXPECT_THROW(localIdentityFromJson(Json{{"device", 1}, {"inode", 2}, {"generation", -1}}),
                 JsonDecodingError);
}

} // namespace
} // namespace quillmere
