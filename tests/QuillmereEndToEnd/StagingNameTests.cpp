#include "DriverProcess.h"
#include "EndToEndTestSupport.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A served folder that carries the name of a staging folder, downloaded with the benchmark driver as a new
// user would, the driver started again on the same data folder and destination: each start sweeps the
// destination's staging folders, and no sweep may take a download for one.
namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

constexpr auto runLimit = std::chrono::seconds(60);
constexpr std::string_view servedText = "served payload\n";
constexpr std::string_view earlierText = "published earlier\n";

// How inventoryOf shows a file with these contents.
std::string fileWith(std::string_view contents) {
    return hexString(sha256(contents));
}

TEST(StagingNameTests, AFolderNamedLikeAStagingFolderIsPublishedUnderAnotherNameAndSurvivesTwoSweeps) {
    const std::string servedID = UUID::random().uuidString();
    const std::string servedName = ".quillmere-" + servedID + ".download";
    const ServedScratchFolder scratch("staging-name");
    scratch.writeFile(servedName + "/payload", servedText);

    TemporaryDirectory directory;
    const fs::path destination = directory / "Downloads";
    // What an older version published for the same kind of folder, under the server's name.
    const std::string earlierName = ".quillmore-" + UUID::random().uuidString() + ".download";
    fs::create_directories(destination / earlierName);
    writeFileAtomically(destination / earlierName / "payload", earlierText);

    const std::vector<std::string> arguments =
        loopbackDriverArguments(directory.path(), destination, "--folder",
                                scratch.remotePath(TestServer::sshd, servedName), runLimit);
    // The first run downloads the folder; the next two start with a sweep and download it again.
    for (int run = 1; run <= 3; ++run) {
        DriverProcess driver(arguments, directory / ("run-" + std::to_string(run) + ".log"));
        ASSERT_EQ(driver.exitCode(runLimit), 0) << "run " << run << ":\n" << driver.output();
    }

    const std::string stem = ".quillmere-" + servedID;
    const std::vector<std::string> published{stem + " (2).download", stem + " (3).download",
                                             stem + " (4).download"};
    std::map<std::string, std::string> expected{{earlierName, "folder"},
                                                {earlierName + "/payload", fileWith(earlierText)}};
    for (const std::string& name : published) {
        expected[name] = "folder";
        expected[name + "/payload"] = fileWith(servedText);
    }
    EXPECT_EQ(inventoryOf(destination), expected);
}

} // namespace
} // namespace quillmere
