#include "EndToEndTestSupport.h"
#include "support/TemporaryDirectory.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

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

// One run of the driver with its output in a log file. A run still going when the object goes is killed.
class DriverProcess {
public:
    DriverProcess(const std::vector<std::string>& arguments, fs::path log) : log_(std::move(log)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            throwSystemError(spawned, "posix_spawn");
        }
    }
    ~DriverProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            reap(0);
        }
    }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    bool ended() { return status_ || reap(WNOHANG); }

    // Kills a run that is still going; false when it had already ended by itself.
    bool kill() {
        if (ended()) {
            return false;
        }
        ::kill(pid_, SIGKILL);
        reap(0);
        return WIFSIGNALED(*status_) && WTERMSIG(*status_) == SIGKILL;
    }

    // The exit code once the run ends by itself within `limit`; nullopt when it does not (it is killed) or
    // when it ended by a signal.
    std::optional<int> exitCode(std::chrono::milliseconds limit) {
        if (!waitUntil([&] { return ended(); }, limit, std::chrono::milliseconds(5))) {
            return std::nullopt;
        }
        return WIFEXITED(*status_) ? std::optional<int>(WEXITSTATUS(*status_)) : std::nullopt;
    }

    std::string output() const {
        std::error_code missing;
        return fs::exists(log_, missing) ? readFile(log_) : std::string();
    }

private:
    bool reap(int options) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid_, &status, options);
        if (reaped == pid_) {
            status_ = status;
            return true;
        }
        return false;
    }

    fs::path log_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The payload's partial item in the destination once it has left the staging folder: the name the saved
// manifest gives it, holding the file the manifest identifies (a name is saved before the move that may
// find it taken).
std::optional<fs::path> partialItem(const fs::path& destination) {
    const auto manifest = savedManifest(destination);
    if (!manifest || !manifest->temporaryName || !manifest->entries.at(0).identity) {
        return std::nullopt;
    }
    const fs::path path = destination / *manifest->temporaryName;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 ||
        LocalIdentity::of(status) != *manifest->entries.at(0).identity) {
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
    writeFileAtomically(directory / "password", servers.password());

    const std::vector<std::string> arguments{
        QUILLMERE_BENCH_DRIVER,
        "--data",
        (directory / "data").string(),
        "--destination",
        destination.string(),
        "--protocol",
        "sftp",
        "--host",
        servers.host(),
        "--port",
        std::to_string(servers.port(TestServer::sshd)),
        "--user",
        servers.user(),
        "--host-key",
        servers.hostKey(SSHHostKeyType::ed25519).line,
        "--password-file",
        (directory / "password").string(),
        "--timeout",
        std::to_string(runLimit.count()),
        "--file",
        scratch.remotePath(TestServer::sshd, "big.bin"),
    };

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
