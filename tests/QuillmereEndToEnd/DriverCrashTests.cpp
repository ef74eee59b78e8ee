#include "DriverProcess.h"
#include "EndToEndTestSupport.h"
#include "support/TemporaryDirectory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

// The download engine as a program: the benchmark driver runs the real queue, coordinator, worker and SFTP
// client on a data folder, is killed at random points of a download and started again until the download
// completes.
namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

// The most a kill may cost in bytes fetched from the server again: the data written after the last
// durability point (at most two chunks of 2 MiB) plus the two 64 KiB ranges the resume compares.
constexpr std::uint64_t maximumBytesReadAgainPerKill = 2 * 2 * MiB + 128 * KiB;
constexpr int killCount = 10;
constexpr std::uint64_t resumeCheckBytes = 2 * 64 * KiB;
// Every kill point lies at least this far before the end, so the driver is always killed mid-transfer.
constexpr std::uint64_t endMargin = 16 * MiB;
constexpr auto runLimit = std::chrono::seconds(60);

std::uint64_t testSeed() {
    if (const char* fixed = std::getenv("QUILLMERE_TEST_SEED")) {
        return std::strtoull(fixed, nullptr, 10);
    }
    return std::random_device{}();
}

// The payload's partial item in the destination once it has left the staging folder: the name the saved
// manifest gives it, holding the file the manifest identifies (a name is saved before the move that may
// find it taken).
std::optional<fs::path> partialItem(const fs::path& destination) {
    const auto manifest = savedManifest(destination);
    if (!manifest || !manifest->temporaryName || !manifest->entries.at(0).identity) {
        return std::nullopt;
    }
    const fs::path path = destination / *manifest->temporaryName;
    try {
        if (!manifest->entries.at(0).identity->matches(LocalIdentity::of(URL::fileURL(path.string())))) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return path;
}

std::uint64_t sizeOrZero(const fs::path& path) {
    std::error_code missing;
    const auto size = fs::file_size(path, missing);
    return missing ? 0 : size;
}

TEST(DriverCrashTests, KilledAtRandomPointsItResumesAndPublishesTheServedBytesBesideUntouchedItems) {
    const std::uint64_t seed = testSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (QUILLMERE_TEST_SEED repeats it)");
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::uint64_t> advance(512 * KiB, 4 * MiB);

    const TestServers& servers = TestServers::get();
    const ServedFile big = servers.bigFile();
    const ServedScratchFolder scratch("driver-crash");
    scratch.linkServedFile(big.relativePath, "big.bin");

    TemporaryDirectory directory;
    const fs::path destination = directory / "Downloads";
    fs::create_directories(destination / "notes");
    // Items that hold the names the download would like, and one that has nothing to do with it.
    writeFileAtomically(destination / "big.bin", "an older download");
    writeFileAtomically(destination / "big.bin.partial", "someone else's partial data");
    writeFileAtomically(destination / "notes" / "keep.txt", "keep me");
    const auto before = inventoryOf(destination);
    const std::vector<std::string> arguments = loopbackDriverArguments(
        directory.path(), destination, "--file", scratch.remotePath(TestServer::sshd, "big.bin"), runLimit);

    std::uint64_t previousDurable = 0;
    std::uint64_t previousSize = 0;
    std::vector<std::uint64_t> readAgain;
    for (int kill = 1; kill <= killCount; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        // Past everything the previous run left in the partial item: only this run's own writes reach it.
        const std::uint64_t threshold = previousSize + advance(random);
        ASSERT_LE(threshold, big.size - endMargin);

        DriverProcess driver(arguments, directory / ("run-" + std::to_string(kill) + ".log"));
        std::optional<fs::path> partial;
        ASSERT_TRUE(waitUntil(
            [&] {
                if (driver.ended()) {
                    return true;
                }
                partial = partial ? partial : partialItem(destination);
                return partial && sizeOrZero(*partial) >= threshold;
            },
            runLimit, std::chrono::microseconds(200)))
            << "the partial item never reached " << threshold << " bytes";
        ASSERT_TRUE(driver.kill()) << "the driver ended before it was killed at " << threshold << " bytes:\n"
                                   << driver.output();

        const auto manifest = savedManifest(destination);
        ASSERT_TRUE(manifest) << "no staging folder with a manifest after the kill";
        const std::uint64_t durable = manifest->entries.at(0).durableBytes;
        const std::uint64_t size = fs::file_size(*partial);
        EXPECT_GE(durable, previousDurable) << "the durable byte count went backwards";
        ASSERT_LE(durable, size) << "the manifest counts bytes the partial item does not hold";
        readAgain.push_back(size - durable + resumeCheckBytes);
        EXPECT_LE(readAgain.back(), maximumBytesReadAgainPerKill)
            << "killed at " << size << " bytes with " << durable << " durable";
        previousDurable = durable;
        previousSize = size;
    }

    DriverProcess last(arguments, directory / "run-last.log");
    ASSERT_EQ(last.exitCode(runLimit), 0) << last.output();
    const fs::path published = destination / "big (2).bin";
    ASSERT_TRUE(fs::is_regular_file(published)) << last.output();
    EXPECT_EQ(sha256OfFile(published), big.sha256);
    auto after = inventoryOf(destination);
    after.erase(published.filename().string());
    EXPECT_EQ(after, before) << "only the published file is new: no staging folder, no partial item";

    std::sort(readAgain.begin(), readAgain.end());
    const std::uint64_t median =
        (readAgain[(readAgain.size() - 1) / 2] + readAgain[readAgain.size() / 2]) / 2;
    std::printf("bytes read again per kill: max %llu, median %llu, bound %llu\n",
                static_cast<unsigned long long>(readAgain.back()), static_cast<unsigned long long>(median),
                static_cast<unsigned long long>(maximumBytesReadAgainPerKill));
    RecordProperty("bytesReadAgainMax", std::to_string(readAgain.back()));
    RecordProperty("bytesReadAgainMedian", std::to_string(median));
}

} // namespace
} // namespace quillmere
