/*
 * Runs the benchmark driver once on a download that is expected to fail, then checks that its log
 * folder holds a single file recording both the start and the failure of the attempt.
 */
#include "DriverProcess.h"
#include "EndToEndTestSupport.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

// A run that fails leaves the engine's own account of it in the log folder it was given.
TEST(DriverLogTests, AFailedRunLeavesItsAttemptInTheDaysLogFile) {
    TemporaryDirectory directory;
    const fs::path destination = directory / "Downloads";
    const fs::path logs = directory / "logs";
    std::vector<std::string> arguments = loopbackDriverArguments(
        directory.path(), destination, "--file",
        TestServers::get().remotePath(TestServer::sshd, "tree/missing.txt"), std::chrono::seconds(60));
    arguments.insert(arguments.end(), {"--log-folder", logs.string()});

    // The driver's console output goes beside the logs folder, not into it, so it does not add to
    // the file count below.
    DriverProcess driver(arguments, directory / "run.log");
    // A timeout or a death by signal yields nullopt, which does not equal 1 either.
    ASSERT_EQ(driver.exitCode(std::chrono::seconds(60)), 1) << driver.output();

    const std::vector<std::string> files = namesIn(logs);
    // Must stop the test on an empty folder, because files[0] is read next.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("quillmere-") && files[0].ends_with(".log")) << files[0];
    const std::string log = readFile(logs / files[0]);
    EXPECT_NE(log.find("Attempt started job="), std::string::npos) << log;
    EXPECT_NE(log.find("Attempt failed job="), std::string::npos) << log;
}

} // namespace
} // namespace quillmere
