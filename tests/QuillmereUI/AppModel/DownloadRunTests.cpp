#include "ModelFixture.h"
#include "QuillmereCore/DurableFile.h"
#include "support/FakeRemoteSession.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// The whole road of a finished busy period: the real download engine fetches a file and a folder, the
// finished set becomes one sound and one notice, and the refresh shows both completed.
TEST(QuillmereModelDownloadRun, AFileAndAFolderCompleteAndTheirBusyPeriodEndsInOneSoundAndOneNotice) {
    testing::FakeRemoteServer server;
    server.addFile("/pub/a.txt", bytesOf("hello"));
    server.addFile("/pub/dir/b.txt", bytesOf("world"));
    const testing::TemporaryDirectory downloads("quillmere-downloads-");
    const ConnectionInstance instance = testing::makeInstance();
    const URL folder = URL::fileURL(downloads.path().string(), true);
    // The version's size, 5, is the length of "hello", the content served for this path. The
    // folder job below carries no version.
    const TransferJob file =
        TransferJob::make(instance.id, "/pub/a.txt", DownloadDestination{folder, std::nullopt, "a.txt"},
                          RemoteFileVersion{5, Date{700000000}}, RemoteEntryKind::file);
    const TransferJob directory =
        TransferJob::make(instance.id, "/pub/dir", DownloadDestination{folder, std::nullopt, "dir"},
                          std::nullopt, RemoteEntryKind::directory);
    testing::ModelTestServices fakes;
    auto services = fakes.services();
    services.connector = server.connector();
    // The stored queue already holds the instance that both jobs name by its id, so the test never
    // has to create one.
    services.queueStore = std::make_shared<testing::InMemoryTransferQueueStore>(queueOf({instance}));
    QuillmereModel model(services);
    model.claimWindow(instance.id);
    runToEnd(model.start());

    model.coordinator()->enqueue({file, directory});
    // The downloads finish in their own time, so the test polls for the notice. The assertion ends
    // the test on a timeout, since front() below needs an element.
    ASSERT_TRUE(waitUntil([&] { return fakes.alerts->posted().size() == 1; }));
    runToEnd(model.refresh());

    EXPECT_EQ(fakes.alerts->played().size(), 1u);
    EXPECT_EQ(fakes.alerts->posted().front().title, "Downloads Finished");
    ASSERT_EQ(model.transfers().jobs.size(), 2u);
    for (const TransferJob& job : model.transfers().jobs) {
        EXPECT_TRUE(job.state.is(TransferState::Case::completed))
            << TransferState::caseName(job.state.stateCase());
    }
    EXPECT_EQ(readFile(downloads.path() / "a.txt"), "hello");
    EXPECT_EQ(readFile(downloads.path() / "dir" / "b.txt"), "world");
    runToEnd(model.shutdown());
}

} // namespace
} // namespace quillmere
