#include "QuillmereCore/Clock.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadTestSupport.h"
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereTransfers/TransferEngine.h"
#include "support/Eventually.h"
#include "support/FakeRemoteSession.h"
#include "support/InMemoryTransferQueueStore.h"
#include "support/LogRecorder.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// A server that holds its user to a number of sessions, one of them the connection window's browsing
// session, through the whole engine: the downloads learn how many places are left to them and carry the
// queue through those, one after another, with no back-off while a session of theirs is working.
namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The engine over a fake server that takes `serverLimit` sessions of the user, with a browsing session of
// the same account open beside it, an instance that may run three downloads at once, and a clock that moves
// only when the test moves it (so no back-off ever ends by itself). The pulse runs.
struct LimitedServerFixture {
    TemporaryDirectory folder;
    fs::path downloads = folder / "Downloads";
    std::shared_ptr<FakeRemoteServer> server = std::make_shared<FakeRemoteServer>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<LogRecorder> log = LogRecorder::make();
    ConnectionInstance instance = makeInstance(3);
    std::shared_ptr<FakeRemoteSession> browsing;
    TransferEngine engine;

    explicit LimitedServerFixture(std::size_t serverLimit) {
        fs::create_directory(downloads);
        server->setSessionLimit(serverLimit);
        browsing = server->connect(instance.profile);
        TransferEngineSettings settings;
        settings.store = std::make_shared<InMemoryTransferQueueStore>();
        settings.connect = server->connector();
        settings.clock = clock;
        settings.systemLog = log;
        engine = TransferEngine::assemble(std::move(settings));
        engine.queue->addInstance(instance);
    }
    ~LimitedServerFixture() { engine.coordinator->shutdown(); }

    std::vector<TransferJob> enqueue(int count, int first = 0) {
        std::vector<TransferJob> jobs;
        for (int index = first; index < first + count; ++index) {
            const std::string name = "file" + std::to_string(index) + ".bin";
            const Bytes contents = patternBytes(4096 + static_cast<std::size_t>(index));
            server->addFile("/srv/" + name, contents);
            jobs.push_back(TransferJob::make(
                instance.id, "/srv/" + name, DownloadDestination{folderURL(downloads), std::nullopt, name},
                RemoteFileVersion{contents.size(), Date{700000000}}, RemoteEntryKind::file));
        }
        engine.coordinator->enqueue(jobs);
        return jobs;
    }
    std::size_t countIn(const std::vector<TransferJob>& jobs, TransferState::Case state) const {
        std::size_t count = 0;
        for (const TransferJob& job : jobs) {
            count += engine.queue->job(job.id).value().state.is(state) ? 1 : 0;
        }
        return count;
    }
    std::size_t backOffs() const { return log->messages(LogLevel::warning, "Retry scheduled").size(); }
    // Passes that run while nothing ends: none of them may start more than the server takes.
    void runPasses(int count) const {
        for (int pass = 0; pass < count; ++pass) {
            engine.coordinator->tick();
        }
    }
};

TEST(TransferEngineSessionLimitTests, QueuedJobsTakeThePlaceLeftBesideBrowsingOneAfterAnotherWithoutBackOff) {
    LimitedServerFixture f(2);
    const auto held = f.server->blockRead("");
    const std::vector<TransferJob> jobs = f.enqueue(6);
    f.engine.coordinator->start(false);

    // Three start at the instance's limit; the server lets one in beside the browsing session.
    ASSERT_TRUE(eventually([&] { return f.server->refusedLogins() == 2; }));
    ASSERT_TRUE(eventually([&] { return f.countIn(jobs, TransferState::Case::queued) == 5; }))
        << "the refused downloads wait queued, not waiting to retry";
    f.runPasses(5);
    EXPECT_EQ(f.countIn(jobs, TransferState::Case::transferring), 1u) << "one place is all the server gives";
    EXPECT_EQ(f.server->refusedLogins(), 2u) << "no further login is tried while the place is taken";
    EXPECT_EQ(f.log->messages(LogLevel::notice, "Attempt waits for a session the server's limit leaves free")
                  .size(),
              2u);

    held->release();
    ASSERT_TRUE(
        eventually([&] { return f.countIn(jobs, TransferState::Case::completed) == jobs.size(); }, 20s));
    EXPECT_EQ(f.backOffs(), 0u);
    EXPECT_EQ(f.server->refusedLogins(), 2u);
    EXPECT_EQ(f.server->connectionCount(), 2u) << "the browsing session and one that carried every download";
    for (const TransferJob& job : jobs) {
        EXPECT_EQ(f.engine.queue->job(job.id)->consecutiveFailureCount, 0u);
        EXPECT_EQ(fs::file_size(f.downloads / job.destination.preferredFileName),
                  job.remoteVersion->byteCount);
    }

    // With the window closed and the lesson's hold over, the downloads try for more places and learn the
    // new figure.
    f.browsing->close();
    f.clock->advance(ServerSessionLimits::hold);
    const auto heldAgain = f.server->blockRead("");
    const std::vector<TransferJob> more = f.enqueue(4, 6);
    ASSERT_TRUE(eventually([&] { return f.server->refusedLogins() == 3; }));
    ASSERT_TRUE(eventually([&] { return f.countIn(more, TransferState::Case::queued) == 2; }));
    f.runPasses(5);
    EXPECT_EQ(f.countIn(more, TransferState::Case::transferring), 2u);
    heldAgain->release();
    ASSERT_TRUE(
        eventually([&] { return f.countIn(more, TransferState::Case::completed) == more.size(); }, 20s));
    EXPECT_EQ(f.backOffs(), 0u);
}

// A refusal while no session of the engine's works is not one it can wait out: the place is held by another
// client (here the browsing session, at a limit of one), so the download backs off as from an unavailable
// server and holds its connection meanwhile.
TEST(TransferEngineSessionLimitTests, ARefusalWhileNoDownloadWorksBacksOff) {
    LimitedServerFixture f(1);
    const std::vector<TransferJob> jobs = f.enqueue(1);
    f.engine.coordinator->start(false);

    ASSERT_TRUE(eventually([&] { return f.backOffs() == 1; }));
    const TransferState state = f.engine.queue->job(jobs[0].id)->state;
    ASSERT_TRUE(state.retry());
    EXPECT_EQ(state.retry()->reason, RetryReason::serverUnavailable);
    f.enqueue(1, 1);
    f.runPasses(5);
    EXPECT_EQ(f.server->refusedLogins(), 1u) << "the connection is held until the retry is due";
    EXPECT_EQ(f.log->messages(LogLevel::notice, "Attempt waits for a session").size(), 0u);
}

} // namespace
} // namespace quillmere::testing
