/*
 * Queues downloads whose names the mounted disk refuses and checks what the job reports and what
 * is left on the disk. One suite downloads a single file with a refused name; the other a folder
 * in which a refused file and a refused folder lie beside plain items. Both take their cases from
 * tables, mount the case's file system in SetUp, run a DownloadEngine against a fake server until
 * the job rests, and then compare the job's status text and the folder's contents exactly.
 */
#include "FileSystemDownloadSupport.h"
#include "QuillmerePowerLoss/DownloadEngine.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadTestSupport.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"

#include <gtest/gtest.h>
#include <map>
#include <set>

// FAT through FUSE refuses names with characters outside ASCII (and those FAT forbids) with EPERM; exFAT
// through FUSE refuses `:?*"<>|\` and control characters with ENOENT. Both take plain names in the same
// folder: a download says that the disk refuses the name, and leaves nothing in the folder that it cannot
// finish.
namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

struct RefusedName {
    FileSystemKind kind;
    // A label for the test's name, not the character itself. It follows testName(kind), so it has
    // to be letters and digits only and unique within its kind: "Colon" may stand under both fat
    // and exfat, but exfat's second colon case needs a label of its own.
    const char* character;
    const char* name;
};

void PrintTo(const RefusedName& each, std::ostream* out) {
    *out << testName(each.kind) << " " << each.character;
}

// The control character's name is written as two literals because a \x escape takes every hex
// digit after it: "\x01b" would be the single character 0x1B, and the "b" would be lost.
const RefusedName refusedNames[] = {
    {FileSystemKind::fat, "NoBreakSpace", "a\u00A0b.bin"},
    {FileSystemKind::fat, "ZeroWidthSpace", "a\u200Bb.bin"},
    {FileSystemKind::fat, "ThinSpace", "a\u2009b.bin"},
    {FileSystemKind::fat, "CombiningGraphemeJoiner", "a\u034Fb.bin"},
    {FileSystemKind::fat, "Colon", "meeting 10:30.txt"},
    {FileSystemKind::exfat, "Colon", "a:b.txt"},
    {FileSystemKind::exfat, "ColonInATime", "meeting 10:30.txt"},
    {FileSystemKind::exfat, "QuestionMark", "why?.txt"},
    {FileSystemKind::exfat, "Asterisk", "a*b.txt"},
    {FileSystemKind::exfat, "QuotationMark", "say \"hi\".txt"},
    {FileSystemKind::exfat, "AngleBrackets", "<a>.txt"},
    {FileSystemKind::exfat, "VerticalBar", "a|b.txt"},
    {FileSystemKind::exfat, "Backslash", "a\\b.txt"},
    {FileSystemKind::exfat, "ControlCharacter",
     "a\x01"
     "b.txt"},
};

// Looks at one level only and lists files and folders alike, hidden ones too, so a leftover of
// either sort shows up. The set makes the result independent of the order in which the disk lists
// them.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        names.insert(item.path().filename().string());
    }
    return names;
}

// Maps each regular file's path below `root` to its content, such as "sub/inner.txt" to "inner".
// Folders get no entry, so an empty one does not show here.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) {
            files[fs::relative(item.path(), root).string()] = readFile(item.path());
        }
    }
    return files;
}

class RefusedNames : public ::testing::TestWithParam<RefusedName>, protected OnMountedFileSystem {
protected:
    void SetUp() override { mount(GetParam().kind, "RefusedName"); }
};

// Queued the application's way: the coordinator prepares the partial item at once, and the attempt meets the
// refusal again.
TEST_P(RefusedNames, AFileJobSaysTheDiskRefusesItsNameAndLeavesNothing) {
    const std::string name = GetParam().name;
    const ConnectionInstance instance = makeInstance(1);
    const RemoteFileVersion version{5, Date{700000000}};
    const TransferJob job =
        TransferJob::make(instance.id, "/srv/" + name,
                          DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, name},
                          version, RemoteEntryKind::file);
    // Declared outside the block so that it outlives the engine, which is gone before the folder
    // is examined.
    std::optional<TransferJob> rested;
    {
        DownloadEngine engine(
            data.path(), [&](FakeRemoteServer& server) { server.addFile("/srv/" + name, bytesOf("bytes")); });
        // The job carries this instance's id, so the instance is added before the job is queued.
        engine.queue().addInstance(instance);
        engine.coordinator().enqueue({job});
        rested = engine.runToRest(job.id);
    }
    // Stops the test here if the job is gone, since the checks below dereference `rested`.
    ASSERT_TRUE(rested && rested->state.is(TransferState::Case::needsAttention));
    // Locate Folder takes it to a folder on another disk.
    EXPECT_EQ(rested->state.issue(), TransferIssue::destinationUnavailable);
    EXPECT_EQ(
        rested->statusDetail,
        "The disk of the download folder does not accept the name \u201C" + name +
            "\u201D, so Quillmere cannot save the item there. Choose Locate Folder\u2026 to download it to "
            "a folder on another disk, or rename it on the server, then download it again.");
    EXPECT_EQ(namesIn(destination), std::set<std::string>{}) << "no staging folder, no partial item";
}

INSTANTIATE_TEST_SUITE_P(Disks, RefusedNames, ::testing::ValuesIn(refusedNames),
                         [](const auto& info) { return testName(info.param.kind) + info.param.character; });

// A file and a folder whose names the disk refuses, beside items it takes.
struct RefusedInAFolder {
    FileSystemKind kind;
    const char* file;
    const char* folder;
};

void PrintTo(const RefusedInAFolder& each, std::ostream* out) {
    *out << testName(each.kind);
}

// One case per kind: the kind alone names the test, so a second case of the same kind would give a
// duplicate name.
const RefusedInAFolder refusedInAFolder[] = {
    {FileSystemKind::fat, "a\u200Bb.txt", "a\u00A0dir"},
    {FileSystemKind::exfat, "a:b.txt", "odd?dir"},
};

class RefusedNamesInAFolder : public ::testing::TestWithParam<RefusedInAFolder>,
                              protected OnMountedFileSystem {
protected:
    void SetUp() override { mount(GetParam().kind, "RefusedNamesInAFolder"); }
};

// The rest of the folder downloads; the items the disk refuses, a file and a folder with what it holds, are
// left out and named.
TEST_P(RefusedNamesInAFolder, TheRestDownloadsAndTheRefusedItemsAreNamed) {
    const std::string file = GetParam().file;
    const std::string folder = GetParam().folder;
    const ConnectionInstance instance = makeInstance(1);
    const TransferJob job = TransferJob::make(
        instance.id, "/srv/names",
        DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, "names"}, std::nullopt,
        RemoteEntryKind::directory);
    std::optional<TransferJob> rested;
    {
        DownloadEngine engine(data.path(), [&](FakeRemoteServer& server) {
            server.addFile("/srv/names/plain.txt", bytesOf("plain"));
            server.addFile("/srv/names/" + file, bytesOf("refused file"));
            // The file's own name is plain, so it is left out only because of its folder. The
            // message names the folder alone, which keeps the count at 2.
            server.addFile("/srv/names/" + folder + "/inside.txt", bytesOf("inside a refused folder"));
            server.addFile("/srv/names/sub/inner.txt", bytesOf("inner"));
        });
        engine.queue().addInstance(instance);
        engine.coordinator().enqueue({job});
        rested = engine.runToRest(job.id);
    }
    SCOPED_TRACE("the download folder holds:" + describeFolder(destination));
    ASSERT_TRUE(rested && rested->state.is(TransferState::Case::completed))
        << (rested ? rested->statusDetail.value_or("no detail") : "gone");
    // Sorted by bytes, which is the order the message is expected to list them in. For exfat the
    // file comes first ("a:b.txt" before "odd?dir"); for fat the folder does, as U+00A0 starts
    // with byte C2 in UTF-8 and U+200B with E2. With two entries, begin and rbegin are the first
    // and the last.
    const std::set<std::string> refused{"\u201C/srv/names/" + file + "\u201D",
                                        "\u201C/srv/names/" + folder + "\u201D"};
    EXPECT_EQ(rested->statusDetail,
              "2 items were not downloaded because the disk of the download folder does not accept their "
              "names: " +
                  *refused.begin() + ", " + *refused.rbegin() +
                  ". To get them, download them to a folder on another disk, or rename them on the server.");
    // A partial or staging folder left beside "names" would fail this.
    EXPECT_EQ(namesIn(destination), std::set<std::string>{"names"});
    EXPECT_EQ(filesBelow(destination / "names"),
              (std::map<std::string, std::string>{{"plain.txt", "plain"}, {"sub/inner.txt", "inner"}}));
}

INSTANTIATE_TEST_SUITE_P(Disks, RefusedNamesInAFolder, ::testing::ValuesIn(refusedInAFolder),
                         [](const auto& info) { return testName(info.param.kind); });

} // namespace
} // namespace quillmere::testing
