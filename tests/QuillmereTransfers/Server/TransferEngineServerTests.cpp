#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereSFTP/SFTPConnection.h"
#include "QuillmereTransfers/Coordinator/TransferCoordinator.h"
#include "QuillmereTransfers/Download/DownloadWorker.h"
#include "support/Eventually.h"
#include "support/InMemoryCredentialStore.h"
#include "support/InMemoryTransferQueueStore.h"
#include "support/TemporaryDirectory.h"
#include "support/TestServers.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string fileDigest(const fs::path& path) {
    return hexString(sha256(readFile(path)));
}

// Names in `folder` that the engine uses only while a download is unfinished.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".quillmere-") || name.ends_with(".partial")) {
            names.push_back(name);
        }
    }
    return names;
}

// Far beyond what a loaded machine takes.
constexpr auto settleLimit = 60s;

// The real worker, with a look at every progress report before the coordinator gets it.
class TappedWorker final : public TransferWorker {
public:
    using Tap = std::function<void(const DownloadProgress&)>;
    TappedWorker(std::shared_ptr<TransferWorker> inner, Tap tap)
        : inner_(std::move(inner)), tap_(std::move(tap)) {}

    DownloadResult run(const TransferJob& job, const ConnectionProfile& profile,
                       const DownloadProgressHandler& progress, std::stop_token stop) override {
        return inner_->run(
            job, profile,
            [&](const DownloadProgress& report) {
                tap_(report);
                progress(report);
            },
            std::move(stop));
    }

private:
    std::shared_ptr<TransferWorker> inner_;
    Tap tap_;
};

class TransferEngineServer : public ::testing::Test {
protected:
    const TestServers& servers = TestServers::get();
    ServedScratchFolder scratch{"engine"};
    TemporaryDirectory downloads;
    std::shared_ptr<InMemoryCredentialStore> credentials = std::make_shared<InMemoryCredentialStore>();
    std::shared_ptr<TransferQueue> queue =
        std::make_shared<TransferQueue>(std::make_shared<InMemoryTransferQueueStore>());
    ConnectionInstance instance;
    std::unique_ptr<TransferCoordinator> coordinator;
    // Runs on the attempt's thread inside each progress report; the attempt waits for it.
    TappedWorker::Tap onProgress = [](const DownloadProgress&) {
    };

    TransferEngineServer() {
        ConnectionProfile profile = ConnectionProfile::make(
            UUID::random(), "Loopback", servers.host(), servers.port(TestServer::sshd), servers.user(),
            ConnectionProtocol::sftp, AuthenticationMethod::password, UUID::random(), ".", 2);
        profile.trustedHostKey = servers.hostKey(SSHHostKeyType::ed25519).line;
        credentials->save(ConnectionCredential::password(servers.password()), profile.credentialID);
        instance = ConnectionInstance(UUID::random(), profile, 2);
        queue->addInstance(instance);
        auto worker = std::make_shared<DownloadWorker>(SFTPConnection::connector(credentials));
        coordinator = std::make_unique<TransferCoordinator>(
            queue,
            std::make_shared<TappedWorker>(TransferWorker::downloading(worker),
                                           [this](const DownloadProgress& report) { onProgress(report); }));
    }
    ~TransferEngineServer() override { coordinator.reset(); }

    TransferJob request(const std::string& name, RemoteEntryKind kind) const {
        return TransferJob::make(
            instance.id, scratch.remotePath(TestServer::sshd, name),
            DownloadDestination{URL::fileURL(downloads.path().string(), true), std::nullopt, name},
            std::nullopt, kind);
    }
};

TEST_F(TransferEngineServer, DownloadsAFileAndAFolderAndAnnouncesTheFinishedSet) {
    scratch.writeFile("notes.txt", "hello from the server\n");
    scratch.writeFile("album/one.txt", "one");
    scratch.writeFile("album/inner/two.txt", "two two");
    const std::vector<UUID> ids = coordinator->enqueue(
        {request("notes.txt", RemoteEntryKind::file), request("album", RemoteEntryKind::directory)});
    coordinator->start(false);

    const auto finished = coordinator->finished().take(60s);
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->completed.size(), 2u);
    EXPECT_TRUE(finished->stopped.empty());
    EXPECT_EQ(finished->completed[0].id, ids[0]);
    EXPECT_EQ(readFile(downloads / "notes.txt"), std::string("hello from the server\n"));
    EXPECT_EQ(readFile(downloads / "album" / "one.txt"), std::string("one"));
    EXPECT_EQ(readFile(downloads / "album" / "inner" / "two.txt"), std::string("two two"));
    // A job's staging folder goes right after the job is recorded as completed, which may be just after
    // the set was announced.
    EXPECT_TRUE(eventually([&] { return leftovers(downloads.path()).empty(); }, settleLimit));
}

TEST_F(TransferEngineServer, ACutSessionIsRetriedAndTheDownloadCompletes) {
    const ServedFile big = servers.bigFile();
    const fs::path served = scratch.linkServedFile(big.relativePath, "big.bin");
    // The cut happens inside a report of the first attempt's durable bytes, which that attempt waits
    // for: however fast the machine, the file is still being read when its session is cut.
    std::atomic<std::size_t> cut = 0;
    std::atomic<bool> tried = false;
    onProgress = [&](const DownloadProgress& report) {
        if (report.durableBytes >= 16 * 1024 * 1024 && !report.isPublishing && !tried.exchange(true)) {
            cut = servers.killSessionsReading(TestServer::sshd, served);
        }
    };
    const std::vector<UUID> ids = coordinator->enqueue({request("big.bin", RemoteEntryKind::file)});
    coordinator->start(false);

    ASSERT_TRUE(eventually([&] { return queue->job(ids[0])->consecutiveFailureCount > 0; }, settleLimit));
    ASSERT_GT(cut.load(), 0u);
    EXPECT_LT(queue->job(ids[0])->durableByteCount, big.size);
    // The network is back: the retry's wait shrinks to nothing instead of 5 s.
    coordinator->networkChanged();

    const auto finished = coordinator->finished().take(120s);
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->completed.size(), 1u);
    EXPECT_EQ(fileDigest(downloads / "big.bin"), big.sha256);
    EXPECT_TRUE(eventually([&] { return leftovers(downloads.path()).empty(); }, settleLimit));
}

// A file removed on the server once its folder is listed, before its turn to be copied, costs that file
// alone: the folder's job completes with the rest, its total what it copied, and its note says what it left
// out. A file job whose file is removed so stops, saying the item no longer exists.
TEST_F(TransferEngineServer, AFileGoneDuringAFolderDownloadIsLeftOutAndNamedInTheNote) {
    scratch.writeFile("album/one.txt", "one");
    scratch.writeFile("album/gone.txt", "gone soon");
    scratch.writeFile("album/inner/two.txt", "two two");
    scratch.writeFile("alone.txt", "alone");
    onProgress = [&](const DownloadProgress& report) {
        // Once each job has listed and versioned its items, before it copies any: the two run at once, and
        // the file job may get there before the folder is listed.
        if (report.phase == "Preparing download" && !report.temporaryURL && report.remoteVersion) {
            fs::remove(report.files ? scratch / "album" / "gone.txt" : scratch / "alone.txt");
        }
    };
    const std::vector<UUID> ids = coordinator->enqueue(
        {request("album", RemoteEntryKind::directory), request("alone.txt", RemoteEntryKind::file)});
    coordinator->start(false);

    const auto finished = coordinator->finished().take(60s);
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->completed.size(), 1u);
    ASSERT_EQ(finished->stopped.size(), 1u);
    const TransferJob album = queue->job(ids[0]).value();
    EXPECT_TRUE(album.state.is(TransferState::Case::completed));
    EXPECT_EQ(album.statusDetail, "Skipped 1 item that the server listed but then could not find.");
    EXPECT_EQ(album.remoteVersion->byteCount, 10u);
    EXPECT_EQ(album.durableByteCount, 10u);
    EXPECT_EQ(readFile(downloads / "album" / "one.txt"), std::string("one"));
    EXPECT_EQ(readFile(downloads / "album" / "inner" / "two.txt"), std::string("two two"));
    EXPECT_FALSE(fs::exists(downloads / "album" / "gone.txt"));

    const TransferJob alone = queue->job(ids[1]).value();
    EXPECT_EQ(alone.state, TransferState::needsAttention(TransferIssue::sourceChanged));
    EXPECT_EQ(alone.statusDetail, "The remote item no longer exists.");
}

} // namespace
} // namespace quillmere::testing
