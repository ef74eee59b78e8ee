#include "CoordinatorEndToEndFixture.h"
#include "QuillmereTransfers/DestinationPublicationError.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

// A server on an older system serves names in other encodings as they are stored, byte for byte. A folder
// holding one such name stops for the user with the error for names this computer cannot use, naming the
// folder, and nothing of the listing is staged.
TEST(UnusableNameTests, AFolderHoldingANameThatIsNotUTF8StopsNamingTheFolderAndStagesNothing) {
    struct Case {
        std::string label;
        std::string name;
    };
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
        writeFileAtomically(destination / "other.txt", "not part of the download");
        const TransferJob request = TransferJob::make(
            engine.instance.id, folder,
            DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, "shared"},
            std::nullopt, RemoteEntryKind::directory);
        const UUID jobID = engine.coordinator->enqueue({request}).at(0);
        // The job's staging folder and its empty partial folder, made when it was queued.
        const auto queued = inventoryOf(destination);
        engine.coordinator->start(false);

        const TransferJob stopped = engine.waitToRest(jobID, false);
        EXPECT_EQ(stopped.state, TransferState::needsAttention(TransferIssue::sourceChanged));
        const std::string detail = stopped.statusDetail.value_or("");
        const std::string unusable =
            DestinationPublicationError(DestinationPublicationError::Case::invalidFileName).what();
        EXPECT_EQ(detail.rfind(unusable, 0), 0u) << detail;
        EXPECT_NE(detail.find("\u201C" + folder + "\u201D"), std::string::npos) << detail;
        EXPECT_EQ(inventoryOf(destination), queued) << "nothing of the listing is staged";
    }
}

} // namespace
} // namespace quillmere
