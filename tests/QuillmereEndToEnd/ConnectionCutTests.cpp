#include "CoordinatorEndToEndFixture.h"
#include "QuillmereTransfers/Queue/RetryPolicy.h"

#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;
using namespace std::chrono_literals;

// The server side of the transfer is killed in the middle of each of the first attempts. The job waits
// exactly its retry delay each time, resumes from its durable bytes and completes with the served bytes.
TEST(ConnectionCutTests, ACutDownloadRetriesOnScheduleResumesAndCompletesByteForByte) {
    constexpr int cuts = 3;
    constexpr std::uint64_t share = 24 * MiB; // attempt n is cut once n shares are durable
    const TestServers& servers = TestServers::get();
    const ServedFile big = servers.bigFile();
    const ServedScratchFolder scratch("cut");
    const fs::path served = scratch.linkServedFile(big.relativePath, "big.bin");

    std::mutex mutex;
    std::map<int, std::uint64_t> startedAt; // attempt -> durable bytes of its first report
    std::map<int, std::uint64_t> cutAt;     // attempt -> durable bytes when its connection was cut
    CoordinatorEndToEnd engine([&](const DownloadProgress& report, int attempt) {
        std::lock_guard lock(mutex);
        const std::uint64_t start = startedAt.try_emplace(attempt, report.durableBytes).first->second;
        // Only a report of new bytes comes while the attempt's session has the file open.
        if (attempt <= cuts && !cutAt.contains(attempt) && report.durableBytes > start &&
            report.durableBytes >= static_cast<std::uint64_t>(attempt) * share && !report.isPublishing) {
            cutAt[attempt] = report.durableBytes;
            EXPECT_EQ(servers.killSessionsReading(TestServer::sshd, served), 1u);
        }
    });
    const fs::path destination = engine.directory / "Downloads";
    fs::create_directory(destination);
    const TransferJob job =
        engine.download(scratch.remotePath(TestServer::sshd, "big.bin"), destination, "big.bin");

    for (int cut = 1; cut <= cuts; ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        const TransferJob waiting = engine.waitForRetry(job.id);
        ASSERT_TRUE(waiting.state.retry()) << waiting.statusDetail.value_or("");
        EXPECT_EQ(waiting.state.retry()->reason, RetryReason::connectionLost);
        EXPECT_EQ(waiting.consecutiveFailureCount, 1u) << "each attempt made progress before its cut";
        const double delay = RetryPolicy::retryDelay(waiting.consecutiveFailureCount);
        EXPECT_NEAR(waiting.state.retry()->at.secondsSince(engine.clock->now()), delay, 1e-3);

        engine.clock->advance(std::chrono::duration<double>(delay) - 250ms);
        std::this_thread::sleep_for(20 * CoordinatorEndToEnd::pulse);
        EXPECT_EQ(engine.worker->attempts(), cut) << "no new attempt before the retry delay has passed";
        EXPECT_TRUE(engine.job(job.id).state.is(TransferState::Case::waitingToRetry));

        engine.clock->advance(250ms);
        EXPECT_TRUE(waitUntil([&] { return engine.worker->attempts() > cut; }, 10s))
            << "the retry did not start once its delay had passed";
    }

    const TransferJob done = engine.waitToRest(job.id, false);
    ASSERT_TRUE(done.state.is(TransferState::Case::completed)) << done.statusDetail.value_or("");
    EXPECT_EQ(engine.worker->attempts(), cuts + 1);
    EXPECT_EQ(sha256OfFile(destination / "big.bin"), big.sha256);
    EXPECT_EQ(namesIn(destination), std::vector<std::string>{"big.bin"}) << "no partial item or staging left";
    std::lock_guard lock(mutex);
    for (int attempt = 2; attempt <= cuts + 1; ++attempt) {
        EXPECT_GE(startedAt[attempt], cutAt[attempt - 1]) << "attempt " << attempt << " did not resume";
    }
}

} // namespace
} // namespace quillmere
