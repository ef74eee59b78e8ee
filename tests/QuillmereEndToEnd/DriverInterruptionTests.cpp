#include "DriverProcess.h"
#include "EndToEndTestSupport.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// A user's Pause, Resume and Remove, given to the download engine as a program: the benchmark driver runs the
// application's engine against the loopback sshd and interrupts its job as the transfer list would.
namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

constexpr auto runLimit = std::chrono::seconds(120);

TEST(DriverInterruptionTests, ARemovedJobLeavesNothingOfItsOwnAndAResumedOneIsPublishedWhole) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool published; // else removed
    };
    const std::string midway = std::to_string(4 * MiB);
    const Case cases[] = {
        {"removed while it runs", {"--remove-at", midway}, false},
        {"paused, then removed", {"--pause-at", midway, "--after-pause", "remove"}, false},
        {"removed while queued", {"--remove-queued"}, false},
        {"paused, then resumed", {"--pause-at", midway}, true},
    };
    const ServedFile big = TestServers::get().bigFile();
    const ServedScratchFolder scratch("driver-interruption");
    scratch.linkServedFile(big.relativePath, "big.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        const fs::path destination = directory / "Downloads";
        fs::create_directories(destination / "notes");
        // A user's item at the name the download's partial item would like, and one beside it.
        writeFileAtomically(destination / "big.bin.partial", "someone else's partial data");
        writeFileAtomically(destination / "notes" / "keep.txt", "keep me");
        const auto before = inventoryOf(destination);
        std::vector<std::string> arguments =
            loopbackDriverArguments(directory.path(), destination, "--file",
                                    scratch.remotePath(TestServer::sshd, "big.bin"), runLimit);
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());

        DriverProcess driver(arguments, directory / "run.log");
        ASSERT_EQ(driver.exitCode(runLimit), 0) << driver.output();

        auto after = inventoryOf(destination);
        if (c.published) {
            EXPECT_NE(driver.output().find("jobs_completed 1\n"), std::string::npos) << driver.output();
            ASSERT_TRUE(after.contains("big.bin")) << driver.output();
            EXPECT_EQ(after["big.bin"], big.sha256);
            after.erase("big.bin");
        } else {
            EXPECT_NE(driver.output().find("jobs_removed 1\n"), std::string::npos) << driver.output();
        }
        EXPECT_EQ(after, before) << "no staging folder, no partial item, the user's items untouched";
    }
}

} // namespace
} // namespace quillmere
