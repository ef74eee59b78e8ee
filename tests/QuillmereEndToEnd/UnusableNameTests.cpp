/*
 * Downloads a served folder in which one file name is not valid UTF-8 and checks that the rest
 * still arrives. Each case fills a scratch folder, serves it through sshd, queues one directory
 * job and waits for that job to rest before looking at the disk. Both the published files and the
 * status text are checked, so an item cannot be dropped silently.
 */
#include "CoordinatorEndToEndFixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

// A file that cannot be opened reads as an empty string, which then fails against the non-empty
// text expected.
std::string textOf(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A server on an older system serves names in other encodings as they are stored, byte for byte. A folder
// holding one such name downloads everything else, and says that it left one item out for its name.
TEST(UnusableNameTests, AFolderHoldingANameThatIsNotUTF8DownloadsTheRestAndSaysWhatItLeftOut) {
    struct Case {
        std::string label;
        std::string name;
    };
    // The second name is split in two literals because a hex escape takes every hex digit after
    // it, so "\x80b" would be read as one escape.
    const std::vector<Case> cases{
        {"Latin-1", "caf\xE9.txt"},
        {"a lone continuation byte", "a\x80"
                                     "b.txt"},
        {"an overlong encoding", "over\xC0\xAFlong.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ServedScratchFolder scratch("unusable-name");
        scratch.writeFile("shared/good.txt", "a usable name\n");
        scratch.writeFile("shared/" + c.name, "an unusable name\n");
        const std::string folder = scratch.remotePath(TestServer::sshd, "shared");

        CoordinatorEndToEnd engine([](const DownloadProgress&, int) {});
        const fs::path destination = engine.directory / "Downloads";
        fs::create_directory(destination);
        // This neighbour lies beside the folder to be published, and the last check proves that
        // publishing left it alone.
        writeFileAtomically(destination / "other.txt", "not part of the download");
        const TransferJob request = TransferJob::make(
            engine.instance.id, folder,
            DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, "shared"},
            std::nullopt, RemoteEntryKind::directory);
        const UUID jobID = engine.coordinator->enqueue({request}).at(0);
        engine.coordinator->start(false);

        const TransferJob done = engine.waitToRest(jobID, false);
        ASSERT_TRUE(done.state.is(TransferState::Case::completed)) << done.statusDetail.value_or("");
        EXPECT_EQ(done.statusDetail.value_or(""), "Skipped 1 item whose name could not be read.");
        const auto published = inventoryOf(destination / "shared");
        ASSERT_EQ(published.size(), 1u) << "the published folder holds good.txt alone";
        EXPECT_EQ(published.begin()->first, "good.txt");
        EXPECT_EQ(textOf(destination / "shared" / "good.txt"), "a usable name\n");
        EXPECT_EQ(textOf(destination / "other.txt"), "not part of the download");
    }
}

} // namespace
} // namespace quillmere
