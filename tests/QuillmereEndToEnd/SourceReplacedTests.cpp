#include "CoordinatorEndToEndFixture.h"
#include "support/ServedFileReadGate.h"

#include <atomic>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

// Replaces a file's contents the way `cp` does over an existing file: the same inode, truncated and written
// again.
void rewriteInPlace(const fs::path& path, const std::string& contents) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) {
        throwSystemError(errno, "open " + path.string());
    }
    writeAll(fd.get(), contents.data(), contents.size());
}

// The served file gets other contents of the same size in the middle of the download: only its modification
// time tells. The job stops for the user, nothing takes the final name, and a restart fetches the new file.
// The server's reads past 6 MiB wait until the file is rewritten, so that it is rewritten in the middle of
// the server's reading too: a fast server would otherwise have sent all of it, and the attributes behind
// it, before the first chunk was recorded.
TEST(SourceReplacedTests, AFileRewrittenMidDownloadStopsAsChangedPublishesNothingAndRestartsAnew) {
    constexpr std::uint64_t size = 12 * MiB;
    const std::string original = randomContent(size, 11);
    const std::string replacement = randomContent(size, 12);
    const ServedScratchFolder scratch("replaced");
    scratch.writeFile("data.bin", original);
    const fs::path served = scratch / "data.bin";
    // Written long ago, so the rewrite moves the modification time even within the same second.
    fs::last_write_time(served, fs::last_write_time(served) - std::chrono::hours(24 * 30));

    ServedFileReadGate gate(served, 6 * MiB);
    std::atomic<bool> rewritten = false;
    CoordinatorEndToEnd engine([&](const DownloadProgress& report, int) {
        if (!rewritten && report.durableBytes > 0 && report.durableBytes < size) {
            rewriteInPlace(served, replacement);
            rewritten = true;
            gate.open();
        }
    });
    const fs::path destination = engine.directory / "Downloads";
    fs::create_directory(destination);
    writeFileAtomically(destination / "other.txt", "not part of the download");
    const TransferJob job =
        engine.download(scratch.remotePath(TestServer::sshd, "data.bin"), destination, "data.bin");

    const TransferJob stopped = engine.waitToRest(job.id, true);
    ASSERT_TRUE(rewritten) << "the download ended before the file was replaced";
    EXPECT_EQ(stopped.state, TransferState::needsAttention(TransferIssue::sourceChanged))
        << stopped.statusDetail.value_or("");
    for (const std::string& name : namesIn(destination)) {
        EXPECT_TRUE(name == "other.txt" || name.ends_with(".partial") || DownloadWorkArea::stagingJobID(name))
            << name << " appeared: nothing may take a final name";
    }

    engine.coordinator->restart(job.id);
    const TransferJob restarted = engine.waitToRest(job.id, true);
    ASSERT_TRUE(restarted.state.is(TransferState::Case::completed)) << restarted.statusDetail.value_or("");
    EXPECT_TRUE(readFile(destination / "data.bin") == replacement) << "the restart downloads the new file";
    EXPECT_EQ(namesIn(destination), (std::vector<std::string>{"data.bin", "other.txt"}));
}

} // namespace
} // namespace quillmere
