#include "DownloadTestSupport.h"
#include "QuillmereCore/Crypto.h"
#include "QuillmereTransfers/Disk/WorkArea/CompletedStaging.h"
#include "QuillmereTransfers/Disk/WorkArea/StagingFolder.h"
#include "QuillmereTransfers/Disk/WorkArea/StagingFolderCleanup.h"
#include "support/HidingIdentityAttributes.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// A single file's first save leaves its record in the slot a preparation made, beside the manifest before it;
// the next start takes that record only where the payload shows what it claims.
namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

struct SimulatedCrash {};

StagingObserver crashAt(StagingStep step) {
    return [step](StagingStep reached) {
        if (reached == step) {
            throw SimulatedCrash{};
        }
    };
}

ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

void overwrite(const fs::path& path, const std::string& bytes) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file << bytes;
}

class StagingFolderSlotTests : public ::testing::Test {
public:
    TemporaryDirectory directory;
    fs::path destination = directory / "Downloads";
    const std::string bytes = "0123456789";

    void SetUp() override { fs::create_directory(destination); }

    TransferJob fileJob() {
        return downloadJob(destination, "/srv/report.pdf", "report.pdf", RemoteEntryKind::file,
                           RemoteFileVersion{10, Date{700000000}});
    }
    DownloadWorkArea prepare(const TransferJob& job, StagingObserver observer = {}) {
        return DownloadWorkArea::prepare(job, folderURL(destination), std::move(observer));
    }
    fs::path stagingPath(const TransferJob& job) {
        return pathOf(DownloadWorkArea::stagingFolder(job.id, folderURL(destination)));
    }
    fs::path partialPath() { return destination / "report.pdf.partial"; }

    // A small file's only checkpoint: its bytes written, and the save that counts them, complete.
    void saveCounted(DownloadWorkArea& work) {
        overwrite(partialPath(), bytes);
        DownloadManifest::Entry& root = work.manifest().entries[0];
        root.durableBytes = bytes.size();
        root.durableSample = sha256(bytes);
        root.complete = true;
        work.save();
    }
};

TEST_F(StagingFolderSlotTests, AFilesFirstSaveLeavesItsRecordInTheSlotAndTheNextSaveMakesItTheManifest) {
    const TransferJob job = fileJob();
    DownloadWorkArea work = prepare(job);
    const fs::path staging = stagingPath(job);
    const fs::path slot = staging / "manifest.json.tmp";
    ASSERT_EQ(readFile(slot), std::string(StagingFolder::manifestSlotLength, ' '));
    const ino_t slotInode = inodeOf(slot);
    const std::string prepared = readFile(staging / "manifest.json");

    saveCounted(work);
    EXPECT_EQ(namesIn(staging), (std::vector<std::string>{"manifest.json", "manifest.json.tmp"}));
    EXPECT_EQ(readFile(staging / "manifest.json"), prepared) << "the record before it stays";
    EXPECT_EQ(inodeOf(slot), slotInode) << "written in place";
    const std::string page = readFile(slot);
    EXPECT_EQ(page.size(), StagingFolder::manifestSlotLength);
    EXPECT_TRUE(page.starts_with(encodeManifest(work.manifest())));
    EXPECT_EQ(decodeManifest(page), work.manifest()) << "what follows the text is whitespace";
    const DownloadManifest stored = storedManifest(work);
    EXPECT_EQ(stored, work.manifest());
    EXPECT_EQ(stored.entries[0].durableBytes, bytes.size());
    ASSERT_TRUE(stored.plannedDestination);
    EXPECT_EQ(stored.plannedDestination->lastPathComponent(), "report.pdf");

    work.manifest().skipped.push_back("/srv/second");
    work.save();
    EXPECT_EQ(namesIn(staging), std::vector<std::string>{"manifest.json"});
    EXPECT_EQ(readFile(staging / "manifest.json"), encodeManifest(work.manifest()));
}

// The publication that follows the record in the slot saves nothing more, and the completed folder goes with
// the slot in it.
TEST_F(StagingFolderSlotTests, APublicationAfterTheSlotsRecordSavesNothingAndTheCompletedFolderGoes) {
    const TransferJob job = fileJob();
    DownloadWorkArea work = prepare(job);
    saveCounted(work);
    const std::string page = readFile(stagingPath(job) / "manifest.json.tmp");
    const std::string prepared = readFile(stagingPath(job) / "manifest.json");

    const std::optional<URL> published = work.publish("report.pdf");
    ASSERT_TRUE(published);
    EXPECT_EQ(readFile(destination / "report.pdf"), bytes);
    EXPECT_EQ(readFile(stagingPath(job) / "manifest.json.tmp"), page);
    EXPECT_EQ(readFile(stagingPath(job) / "manifest.json"), prepared);

    const std::shared_ptr<CompletedStaging> completed = work.releaseCompleted();
    ASSERT_TRUE(completed);
    EXPECT_TRUE(completed->remove());
    EXPECT_FALSE(fs::exists(stagingPath(job)));
    EXPECT_EQ(namesIn(destination), std::vector<std::string>{"report.pdf"});
}

// A folder's record never stands in the slot: its first save writes into the slot and renames it.
TEST_F(StagingFolderSlotTests, AFoldersFirstSaveStillTakesTheManifestsName) {
    const TransferJob job = downloadJob(destination, "/srv/photos", "photos", RemoteEntryKind::directory);
    DownloadWorkArea work = prepare(job);
    const fs::path staging = stagingPath(job);
    const ino_t slotInode = inodeOf(staging / "manifest.json.tmp");

    work.manifest().skipped.push_back("/srv/first");
    work.save();
    EXPECT_EQ(namesIn(staging), std::vector<std::string>{"manifest.json"});
    EXPECT_EQ(inodeOf(staging / "manifest.json"), slotInode);
    const std::string first = readFile(staging / "manifest.json");
    EXPECT_EQ(first.size(), StagingFolder::manifestSlotLength);
    EXPECT_EQ(first.substr(0, first.find_last_not_of(' ') + 1), encodeManifest(work.manifest()));
}

// What the next start finds after the run stopped (a crash, a power loss, a quit) with the record in the
// slot: the record becomes the manifest, and what the payload shows is judged by it, as by any manifest.
enum class Outcome { goesOnInPlace, startsBeside, adoptsThePublication };
struct SlotCase {
    std::string name;
    // What became of the run's work, or of the payload, before the next start.
    std::function<void(StagingFolderSlotTests&, DownloadWorkArea&)> after;
    Outcome outcome;
};

class StagingFolderSlotRecordTests : public StagingFolderSlotTests,
                                     public ::testing::WithParamInterface<SlotCase> {};

TEST_P(StagingFolderSlotRecordTests, TheNextStartTakesTheSlotsRecordAsTheManifest) {
    const SlotCase& c = GetParam();
    const TransferJob job = fileJob();
    ino_t payloadInode = 0;
    {
        DownloadWorkArea work = prepare(job, crashAt(StagingStep::publicationMoved));
        payloadInode = inodeOf(partialPath());
        saveCounted(work);
        c.after(*this, work);
    }
    const std::string left = readFile(fs::exists(partialPath()) ? partialPath() : destination / "report.pdf");
    const fs::path staging = stagingPath(job);
    DownloadWorkArea recovered = prepare(job);

    switch (c.outcome) {
    case Outcome::goesOnInPlace:
        EXPECT_EQ(namesIn(staging), std::vector<std::string>{"manifest.json"});
        EXPECT_EQ(decodeManifest(readFile(staging / "manifest.json")).entries[0].durableBytes, bytes.size());
        EXPECT_EQ(recovered.manifest().entries[0].durableBytes, bytes.size());
        EXPECT_FALSE(recovered.unprovenItem());
        EXPECT_EQ(inodeOf(partialPath()), payloadInode);
        break;
    case Outcome::startsBeside:
        // The bytes it counts are not the download's: the file stays as it is, another's now.
        ASSERT_TRUE(recovered.unprovenItem());
        EXPECT_EQ(recovered.unprovenItem()->name, "report.pdf.partial");
        EXPECT_EQ(recovered.manifest().entries[0].durableBytes, 0u);
        EXPECT_EQ(readFile(partialPath()), left);
        EXPECT_EQ(inodeOf(partialPath()), payloadInode);
        break;
    case Outcome::adoptsThePublication:
        EXPECT_EQ(namesIn(staging), std::vector<std::string>{"manifest.json"});
        ASSERT_TRUE(recovered.manifest().publishedDestination);
        EXPECT_EQ(recovered.manifest().publishedDestination->lastPathComponent(), "report.pdf");
        EXPECT_EQ(readFile(destination / "report.pdf"), bytes);
        EXPECT_EQ(inodeOf(destination / "report.pdf"), payloadInode);
        EXPECT_FALSE(recovered.unprovenItem());
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StagingFolderSlotRecordTests,
    ::testing::Values(SlotCase{"TheCountedBytesAreThere", [](auto&, auto&) {}, Outcome::goesOnInPlace},
                      SlotCase{
                          "SomeoneRewroteTheCountedBytes",
                          [](StagingFolderSlotTests& t, auto&) { overwrite(t.partialPath(), "abcdefghij"); },
                          Outcome::startsBeside},
                      SlotCase{"SomeoneCutTheFile",
                               [](StagingFolderSlotTests& t, auto&) { fs::resize_file(t.partialPath(), 4); },
                               Outcome::startsBeside},
                      SlotCase{"PublishedBeforeTheJobsCompletionWasCommitted",
                               [](auto&, DownloadWorkArea& work) {
                                   EXPECT_THROW(work.publish("report.pdf"), SimulatedCrash);
                               },
                               Outcome::adoptsThePublication}),
    [](const ::testing::TestParamInfo<SlotCase>& info) { return info.param.name; });

// A job removed while its record is in the slot, on a disk whose numbers prove nothing: the bytes that
// record counts prove the partial file the download's, which goes with the folder. The manifest before it
// counts none, and would leave the file.
TEST_F(StagingFolderSlotTests, ARemovalGoesByTheSlotsRecord) {
    const auto blind = std::make_shared<HidingIdentityAttributes>(true, true);
    const TransferJob job = fileJob();
    {
        DownloadWorkArea work = DownloadWorkArea::prepare(job, folderURL(destination), {}, nullptr, blind);
        saveCounted(work);
    }
    ASSERT_TRUE(fs::exists(stagingPath(job) / "manifest.json.tmp"));
    const StagingFolderCleanup cleanup(nullptr, blind);
    EXPECT_FALSE(
        cleanup.remove(folderURL(stagingPath(job)), job.id, StagingFolderCleanup::PartialItem::remove));
    EXPECT_FALSE(fs::exists(stagingPath(job)));
    EXPECT_TRUE(namesIn(destination).empty());
}

// A page that a write cut short, or that a save wrote before a rename, is no record: the manifest stays the
// record, and the slot waits for the next save.
TEST_F(StagingFolderSlotTests, APageThatIsNoRecordLeavesTheManifestTheRecord) {
    const TransferJob job = fileJob();
    const fs::path staging = stagingPath(job);
    const fs::path slot = staging / "manifest.json.tmp";
    std::string prepared;
    {
        DownloadWorkArea work = prepare(job);
        prepared = readFile(staging / "manifest.json");
        // Long enough to span three sectors of the page.
        for (int i = 0; i < 40; ++i) {
            work.manifest().skipped.push_back("/srv/skipped/" + std::to_string(i) + " " +
                                              std::string(20, 'x'));
        }
        saveCounted(work);
        ASSERT_GT(encodeManifest(work.manifest()).size(), 1600u);
    }
    const auto slotRecord = [&] {
        return StagingFolder::slotRecord(LocalFolder::open(staging.string()));
    };
    const std::string page = readFile(slot);
    ASSERT_TRUE(slotRecord());

    // Each sector that kept what was there before the write: spaces.
    const auto keptSector = [&](std::size_t sector) {
        std::string torn = page;
        torn.replace(sector * 512, 512, std::string(512, ' '));
        return torn;
    };
    std::string withoutLineBreak = page;
    withoutLineBreak.back() = ' ';
    const std::vector<std::pair<std::string, std::string>> pages{
        {"spaces alone", std::string(StagingFolder::manifestSlotLength, ' ')},
        {"a save's text before its rename", withoutLineBreak},
        {"the first sector", keptSector(0)},
        {"an inner sector, inside the text's strings", keptSector(1)},
        {"the text's last sector", keptSector(3)},
        {"the last sector", keptSector(7)},
    };
    for (const auto& [name, torn] : pages) {
        SCOPED_TRACE(name);
        overwrite(slot, torn);
        EXPECT_FALSE(slotRecord());
        DownloadWorkArea recovered = prepare(job);
        EXPECT_EQ(recovered.manifest().entries[0].durableBytes, 0u);
        EXPECT_EQ(readFile(staging / "manifest.json"), prepared);
        EXPECT_EQ(namesIn(staging), (std::vector<std::string>{"manifest.json", "manifest.json.tmp"}));
    }
}

} // namespace
} // namespace quillmere
