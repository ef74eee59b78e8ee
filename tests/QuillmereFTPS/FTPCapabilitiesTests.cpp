/*
 * Checks the per-server memory of which FTP commands a server refuses, what its FEAT reply listed
 * and which notes were already given. Records are keyed by protocol, host and port, so the tests
 * write under one profile and read under another to see which differences matter. A command counts
 * as refused when the server has refused it, or when a usable feature list lacks it. Apart from
 * the check of the shared instance, each test builds its own object, so no mark leaks from one to
 * the next.
 */
#include "QuillmereFTPS/FTPSServerCapabilities.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

// The user name comes last and has a default because it is not part of the endpoint key; only
// tests that vary the login pass it.
ConnectionProfile profile(ConnectionProtocol protocol, std::string host, std::uint16_t port,
                          std::string username = "user") {
    ConnectionProfile result;
    result.connectionProtocol = protocol;
    result.host = std::move(host);
    result.port = port;
    result.username = std::move(username);
    return result;
}

const ConnectionProfile server = profile(ConnectionProtocol::ftpsExplicit, "192.0.2.10", 21);

TEST(FTPCapabilitiesTests, EndpointKeyIsProtocolHostAndPort) {
    EXPECT_EQ(FTPSServerCapabilities::endpointKey(server), "ftpsExplicit|192.0.2.10|21");
    EXPECT_EQ(
        FTPSServerCapabilities::endpointKey(profile(ConnectionProtocol::ftpsImplicit, "Files.Example", 990)),
        "ftpsImplicit|Files.Example|990");
}

// The host is compared as written, without folding case: a refusal recorded for FTP.EXAMPLE is not
// found under ftp.example.
TEST(FTPCapabilitiesTests, ServersAreToldApartByProtocolHostAndPortOnly) {
    FTPSServerCapabilities capabilities;
    capabilities.markRefused("MLST", server);
    EXPECT_TRUE(
        capabilities.isRefused("MLST", profile(ConnectionProtocol::ftpsExplicit, "192.0.2.10", 21, "other")));
    EXPECT_FALSE(capabilities.isRefused("MLST", profile(ConnectionProtocol::ftpsImplicit, "192.0.2.10", 21)));
    EXPECT_FALSE(
        capabilities.isRefused("MLST", profile(ConnectionProtocol::ftpsExplicit, "192.0.2.10", 2121)));
    const auto upper = profile(ConnectionProtocol::ftpsExplicit, "FTP.EXAMPLE", 21);
    const auto lower = profile(ConnectionProtocol::ftpsExplicit, "ftp.example", 21);
    capabilities.markRefused("SIZE", upper);
    EXPECT_TRUE(capabilities.isRefused("SIZE", upper));
    EXPECT_FALSE(capabilities.isRefused("SIZE", lower));
}

TEST(FTPCapabilitiesTests, RefusalFollowsRecordedRefusalsThenFeatures) {
    using Features = std::set<std::string>;
    struct Case {
        const char* description;
        // Three states matter here. With the outer value missing, nothing is recorded; with only
        // the inner one missing, a FEAT reply came but was unusable; an empty set is a usable
        // reply that advertises nothing, so both commands count as refused.
        std::optional<std::optional<Features>> features; // outer none: FEAT never recorded
        std::vector<std::string> refusedByServer;
        bool mlstRefused;
        bool sizeRefused;
    };
    // The unusable reply is spelled std::optional<Features>{} because a plain nullopt would empty
    // the outer optional and turn the row into "nothing known".
    const std::vector<Case> cases{
        {"nothing known", std::nullopt, {}, false, false},
        {"both advertised", Features{"MLST", "SIZE", "UTF8"}, {}, false, false},
        {"neither advertised", Features{"MDTM", "UTF8"}, {}, true, true},
        {"empty feature list", Features{}, {}, true, true},
        {"unusable FEAT reply", std::optional<Features>{}, {}, false, false},
        {"advertised but refused", Features{"MLST", "SIZE"}, {"SIZE"}, false, true},
        {"refused without FEAT", std::nullopt, {"MLST"}, true, false},
        {"names compared exactly", Features{"mlst", "SIZE "}, {}, true, true},
    };
    for (const Case& c : cases) {
        FTPSServerCapabilities capabilities;
        if (c.features) {
            capabilities.recordFeatures(*c.features, server);
        }
        // Refusals are recorded after the features, so the "advertised but refused" row shows that
        // a refusal outweighs an advertised SIZE.
        for (const std::string& command : c.refusedByServer) {
            capabilities.markRefused(command, server);
        }
        EXPECT_EQ(capabilities.isRefused("MLST", server), c.mlstRefused) << c.description;
        EXPECT_EQ(capabilities.isRefused("SIZE", server), c.sizeRefused) << c.description;
    }
}

TEST(FTPCapabilitiesTests, FeaturesAreAskedOnceAndRefusalsAreNeverWithdrawn) {
    FTPSServerCapabilities capabilities;
    EXPECT_FALSE(capabilities.hasAskedForFeatures(server));
    EXPECT_EQ(capabilities.endpoint(server), std::nullopt);

    // A refusal creates a record for the endpoint but must not count as having asked for features,
    // or FEAT would be taken as already done.
    capabilities.markRefused("SIZE", server);
    EXPECT_FALSE(capabilities.hasAskedForFeatures(server));

    // An unusable reply still counts as asked.
    capabilities.recordFeatures(std::nullopt, server);
    EXPECT_TRUE(capabilities.hasAskedForFeatures(server));

    // A later reply replaces the features and leaves the refusals alone.
    capabilities.recordFeatures(std::set<std::string>{"SIZE", "MLST"}, server);
    const auto endpoint = capabilities.endpoint(server);
    // The checks below dereference the optional, so the test has to stop here if there is no
    // record.
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->refused, std::set<std::string>{"SIZE"});
    EXPECT_EQ(endpoint->features, (std::set<std::string>{"MLST", "SIZE"}));
    EXPECT_TRUE(endpoint->askedForFeatures);
    // SIZE is now advertised and still refused, while MLST, advertised and never refused, is
    // usable.
    EXPECT_TRUE(capabilities.isRefused("SIZE", server));
    EXPECT_FALSE(capabilities.isRefused("MLST", server));
}

TEST(FTPCapabilitiesTests, ANoteIsMarkedOncePerServerAndChangesNothingElse) {
    FTPSServerCapabilities capabilities;
    // The return value says whether this call was the first for that note and server, which lets a
    // caller report something once.
    EXPECT_TRUE(capabilities.markNoted("size-only versions", server));
    EXPECT_FALSE(capabilities.markNoted("size-only versions", server));
    EXPECT_FALSE(capabilities.markNoted("size-only versions",
                                        profile(ConnectionProtocol::ftpsExplicit, "192.0.2.10", 21, "other")))
        << "one server, whoever logs in";
    EXPECT_TRUE(capabilities.markNoted("size-only versions",
                                       profile(ConnectionProtocol::ftpsImplicit, "192.0.2.10", 21)));
    EXPECT_TRUE(capabilities.markNoted("another note", server));
    EXPECT_FALSE(capabilities.hasAskedForFeatures(server));
    EXPECT_FALSE(capabilities.isRefused("MDTM", server));
}

TEST(FTPCapabilitiesTests, SharedInstanceIsOnePerProcess) {
    EXPECT_EQ(&FTPSServerCapabilities::shared(), &FTPSServerCapabilities::shared());
}

TEST(FTPCapabilitiesTests, ConcurrentUseKeepsEveryMark) {
    FTPSServerCapabilities capabilities;
    // Declared after the capabilities object, so the threads are joined before it is destroyed
    // even if the test leaves early.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the shared
        // object is captured by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // 500 rounds over 50 hosts bring each thread to each host ten times. Four threads
                // mark MLST and four mark SIZE, so every host must end with both.
                const auto host =
                    profile(ConnectionProtocol::ftpsExplicit, "host" + std::to_string(i % 50), 21);
                capabilities.markRefused(t % 2 == 0 ? "MLST" : "SIZE", host);
                // Recording features on the same hosts interleaves a second kind of write with the
                // marks. The value is nullopt, so the final isRefused checks rest on the marks
                // alone and not on a missing feature.
                capabilities.recordFeatures(std::nullopt, host);
                (void)capabilities.isRefused("MLST", host);
            }
        });
    }
    // Destroying a jthread joins it, so all writes are finished before the results are read.
    threads.clear();
    for (int i = 0; i < 50; ++i) {
        const auto host = profile(ConnectionProtocol::ftpsExplicit, "host" + std::to_string(i), 21);
        EXPECT_TRUE(capabilities.isRefused("MLST", host));
        EXPECT_TRUE(capabilities.isRefused("SIZE", host));
        EXPECT_TRUE(capabilities.hasAskedForFeatures(host));
    }
}

} // namespace
} // namespace quillmere
