/*
 * Tests how a recorded file identity (device, inode, birth time, inode generation) is compared
 * with the item found later at the same place. A scripted attribute source lets a table play file
 * systems that keep both, one or neither of the last two values, without needing such file
 * systems. A second test replaces a real file again and again to provoke inode reuse, and a third
 * pins the stored JSON form. The distinction to keep in mind is that "matches" means nothing known
 * contradicts, while "proves" needs positive evidence.
 */
#include "DownloadTestSupport.h"
#include "QuillmereTransfers/LocalIdentity.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>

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
    // Public so that a test can swap the attributes between two reads of the same descriptor.
    ItemAttributes item;

    // Ignores which item is asked for and fills the struct as the kernel would. The mask tells the
    // reader which fields count, so a missing birth time is left out of it and not reported as
    // zero. The device stays the same throughout, which leaves the other fields to decide.
    int statx(int, const char*, int, unsigned, struct statx& status) const override {
        constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;
        status = {};
        status.stx_mask = STATX_TYPE | STATX_INO | (item.birthTime ? STATX_BTIME : 0u);
        status.stx_mode = S_IFREG | 0644;
        status.stx_dev_major = 259;
        status.stx_dev_minor = 2;
        status.stx_ino = item.inode;
        if (item.birthTime) {
            // For example, born splits into 1,797,316,942 seconds and 919,467,719 nanoseconds.
            status.stx_btime.tv_sec = *item.birthTime / nanosecondsPerSecond;
            status.stx_btime.tv_nsec = static_cast<std::uint32_t>(*item.birthTime % nanosecondsPerSecond);
        }
        return 0;
    }
    std::optional<std::uint32_t> generation(int) const override { return item.generation; }
};

// Nanoseconds since the epoch.
constexpr std::int64_t born = 1'797'316'942'919'467'719;
constexpr std::int64_t nextClockStep = born + 4'000'000; // ext4 stamps items from a 4 ms clock
// Above 2,147,483,647, so it would turn negative if it were held in a signed 32-bit value on the
// way.
constexpr std::uint32_t generation = 3'141'592'653;
// Smaller than the first one, so a check that expected generations to grow would fail.
constexpr std::uint32_t nextGeneration = 27'182'818;

// A recorded identity, kept in a manifest and read back, against the item found at its place later.
TEST(LocalIdentityTests, AnItemIsProvenByItsGenerationElseByItsBirthTime) {
    // A recorded generation decides alone: if the item is later read without one, equal birth
    // times still prove nothing. Without a recorded generation the birth time decides, and with
    // neither a match is the most that can be said.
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
    // A real descriptor to ask about; what is read for it comes from the script.
    const FileDescriptor item(::open((directory / "item").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(item);
    ScriptedIdentityAttributes attributes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attributes.item = c.recorded;
        // Just the recorded side passes through JSON, so a value lost in storage would show up as
        // a missing proof.
        const LocalIdentity recorded =
            localIdentityFromJson(toJson(LocalIdentity::ofDescriptor(item.get(), attributes)));
        attributes.item = c.current;
        const LocalIdentity current = LocalIdentity::ofDescriptor(item.get(), attributes);
        EXPECT_EQ(recorded.matches(current), c.matches);
        // The direction matters. A record without a generation is proven by an item that has one,
        // while the reverse pair, with the same birth time, is not.
        EXPECT_EQ(recorded.proves(current), c.proves);
    }
}

// ext4 hands a freed inode out again at once, usually within the same clock step: only the generation
// tells the new item from the old.
TEST(LocalIdentityTests, AnItemThatTookAFreedInodeIsNeverProvenTheOldOne) {
    TemporaryDirectory directory;
    const URL url = URL::fileURL((directory / "item").string());
    writeFileAtomically(directory / "item", "ours");
    LocalIdentity previous = LocalIdentity::of(url);
    // Without a generation, a new file made within the same clock step could not be told from the
    // old one, and the expectations below would not hold.
    if (!previous.generation) {
        GTEST_SKIP() << "the test folder's file system keeps no inode generation";
    }
    int reused = 0;
    for (int round = 0; round < 100; ++round) {
        fs::remove(directory / "item");
        writeFileAtomically(directory / "item", "someone else's");
        const LocalIdentity current = LocalIdentity::of(url);
        // Counted and not asserted, because whether an inode is handed out again is the file
        // system's choice. The count goes into the test report.
        reused += current.inode == previous.inode ? 1 : 0;
        EXPECT_FALSE(previous.proves(current)) << "round " << round;
        EXPECT_TRUE(current.proves(LocalIdentity::of(url)));
        // Moves on by one file, so a round compares direct neighbours, where reuse is likeliest.
        previous = current;
    }
    RecordProperty("inodesReused", reused);
}

TEST(LocalIdentityTests, StoredGenerationIsOptionalAndUnsigned) {
    const LocalIdentity identity{1, 2, born, generation};
    const Json stored = toJson(identity);
    EXPECT_EQ(stored["generation"], generation);
    EXPECT_EQ(localIdentityFromJson(stored), identity);
    EXPECT_EQ(localIdentityFromJson(Json{{"device", 1}, {"inode", 2}, {"birthTime", born}}),
              (LocalIdentity{1, 2, born, std::nullopt}))
        << "identities recorded before generations were kept";
    // 4,294,967,296 is 2^32, one more than 32 bits hold; cut down silently it would become
    // generation 0. In the same way -1 would wrap to 4,294,967,295, so both must be refused.
    EXPECT_THROW(localIdentityFromJson(Json{{"device", 1}, {"inode", 2}, {"generation", 4'294'967'296}}),
                 JsonDecodingError);
    EXPECT_THROW(localIdentityFromJson(Json{{"device", 1}, {"inode", 2}, {"generation", -1}}),
                 JsonDecodingError);
}

} // namespace
} // namespace quillmere
