#pragma once

#include "KeptSessionServerTestCases.h"

// Folders holding an item the server refuses to the test user (mode 000), through the whole engine against
// each server: the job ends as the refusal maps, once, and never waits to retry for ever.
namespace quillmere {
namespace {

class RefusedItemServerTests : public KeptSessionServerTests {
protected:
    // "files": a.txt, docs/unreadable.txt (refused), z.txt. "folders": a.txt and docs/locked/ (refused)
    // holding inside.txt.
    static void writeRefusedItems(const ServedScratchFolder& scratch) {
        scratch.writeFile("files/a.txt", "a\n");
        scratch.writeFile("files/docs/unreadable.txt", "secret\n");
        scratch.writeFile("files/z.txt", "z\n");
        fs::permissions(scratch / "files" / "docs" / "unreadable.txt", fs::perms::none);
        scratch.writeFile("folders/a.txt", "a\n");
        scratch.writeFile("folders/docs/locked/inside.txt", "inside\n");
        fs::permissions(scratch / "folders" / "docs" / "locked", fs::perms::none);
    }

    TransferJob folderJob(const ServedScratchFolder& scratch, const std::string& name) const {
        return TransferJob::make(
            instance.id, scratch.remotePath(GetParam(), name),
            DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, name}, std::nullopt,
            RemoteEntryKind::directory);
    }
};

// Over SFTP the server's "permission denied" stops the job, which names the item by its path within the
// download. An FTP server answers 550, which reads as an item it cannot find: the rest of the folder arrives,
// and the completion says what was left out.
TEST_P(RefusedItemServerTests, AFolderWithAnItemTheServerRefusesEndsOnceAsTheRefusalMaps) {
    const ServedScratchFolder scratch("refused");
    writeRefusedItems(scratch);
    start(2);
    const std::vector<UUID> ids =
        coordinator->enqueue({folderJob(scratch, "files"), folderJob(scratch, "folders")});
    const auto finished = coordinator->finished().take(120s);
    ASSERT_TRUE(finished) << "the jobs never finished";

    struct Expected {
        const char* refused;
        std::map<std::string, std::string> files;
    };
    const Expected expected[] = {{"docs/unreadable.txt", {{"a.txt", "a\n"}, {"z.txt", "z\n"}}},
                                 {"docs/locked", {{"a.txt", "a\n"}}}};
    for (std::size_t n = 0; n < ids.size(); ++n) {
        const TransferJob job = queue->job(ids[n]).value();
        SCOPED_TRACE(job.remotePath);
        EXPECT_EQ(worker->attempts(ids[n]), 1) << "no retry";
        if (isSFTPServer(GetParam())) {
            EXPECT_EQ(job.state, TransferState::needsAttention(TransferIssue::permissionDenied));
            EXPECT_EQ(job.statusDetail,
                      "The server denied access to \u201C" + std::string(expected[n].refused) +
                          "\u201D in this download. Change its permissions on the server, or "
                          "download the items beside it.");
            continue;
        }
        EXPECT_TRUE(job.state.is(TransferState::Case::completed));
        EXPECT_EQ(job.statusDetail, "Skipped 1 item that the server listed but then could not find.");
        EXPECT_EQ(snapshotOf(destination / job.destination.preferredFileName).files, expected[n].files);
    }
}

} // namespace
} // namespace quillmere
