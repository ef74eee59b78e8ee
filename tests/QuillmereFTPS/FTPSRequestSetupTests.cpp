/*
 * Checks what an FTPS request settles without a conversation with a server: which arguments it
 * refuses, what it logs at its start, and how stopping ends it. configurationFor supplies the
 * configuration for the tests. Tests of stopping point it at a scripted local peer that never
 * answers, and where the claim is that nothing was contacted, they check that the peer still
 * counts no accepted connection. The other tests only construct requests, so no server needs to
 * listen on the ports they name.
 */
#include "FTPSScriptedPeer.h"
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/ConnectionValidationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereFTPS/FTPSControl.h"
#include "QuillmereFTPS/FTPSRequest.h"
#include "QuillmereFTPS/RawFTPSRequest.h"
#include "support/LogRecorder.h"

#include <gtest/gtest.h>
#include <limits>

namespace quillmere {
namespace {

using testing::FTPSScriptedPeer;

// Port, host and logger vary between tests; the rest is fixed. "alice" and "secret" matter beyond
// the login, because the logging test searches the log for exactly these words.
FTPSConfiguration configurationFor(std::uint16_t port, std::string host = "127.0.0.1",
                                   AppLogger logger = AppLogger("ftps")) {
    auto profile = ConnectionProfile::make(UUID::random(), "Server", std::move(host), port, "alice",
                                           ConnectionProtocol::ftpsExplicit, AuthenticationMethod::password,
                                           UUID::random(), "/", 2);
    return FTPSConfiguration::make(profile, "secret", std::chrono::seconds(5), std::nullopt, {},
                                   std::move(logger));
}

// Construction arrives as a callable so that its exception is thrown inside this try. An exception
// of another type is not caught here and fails the calling test.
void expectInvalidResponse(const std::function<void()>& makeRequest, const std::string& what) {
    try {
        makeRequest();
        ADD_FAILURE() << what << " was accepted";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.errorCase(), RemoteError::Case::invalidResponse) << what;
    }
}

TEST(RawFTPSRequestSetup, RefusesWhatWouldBreakACommandLine) {
    const auto configuration = configurationFor(2121);
    using Commands = std::vector<std::string>;
    // Each call returns a closure instead of a request, which delays the constructor until the
    // checker runs it. The arguments are captured by copy because they end when make returns;
    // configuration outlives the closures and is captured by reference.
    const auto make = [&](std::string path, std::uint64_t offset, Commands commands) {
        return [=, &configuration] {
            RawFTPSRequest(configuration, path, FTPSRequestMode::commands, offset, commands);
        };
    };
    // One command more than the three that the last check of this test accepts.
    expectInvalidResponse(make("/", 0, {"*FEAT", "*PWD", "*SYST", "*NOOP"}), "four commands");
    expectInvalidResponse(make("/", 0, {""}), "an empty command");
    expectInvalidResponse(make("/", 0, {"*PWD\r\nDELE x"}), "a command with CR LF");
    // The explicit length keeps all five characters, P, W, D, NUL and x. Without it the string
    // would end at the NUL and become a plain PWD.
    expectInvalidResponse(make("/", 0, {std::string("PWD\0x", 5)}), "a command with NUL");
    // The cast comes before the addition: adding 1 to the signed maximum would overflow, while the
    // unsigned sum is exactly 2^63.
    expectInvalidResponse(
        make("/", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1, {}),
        "an offset beyond 63 bits");
    expectInvalidResponse(make("", 0, {}), "an empty path");
    expectInvalidResponse(make("/a\nb", 0, {}), "a path with LF");
    // Both limits are inclusive, so the largest signed offset and three commands pass together.
    EXPECT_NO_THROW(make("/", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                         {"*FEAT", "*PWD", "*SYST"})());
}

TEST(RawFTPSRequestSetup, EveryRequestLogsItsStartEvenWhenItIsRefused) {
    const auto log = testing::LogRecorder::make();
    const auto configuration = configurationFor(2121, "127.0.0.1", log->logger("ftps"));
    // The fourth command makes the constructor throw, yet the start line must already be in the
    // log by then.
    EXPECT_THROW(RawFTPSRequest(configuration, "/pub", FTPSRequestMode::listing, 7,
                                {"*FEAT", "*PWD", "*SYST", "*NOOP"}),
                 RemoteError);
    const auto started = log->messages(LogLevel::debug, "Starting ");
    ASSERT_EQ(started.size(), 1u);
    const std::string prefix = "Starting " + configuration.sessionTag() + " request=";
    ASSERT_TRUE(started[0].starts_with(prefix)) << started[0];
    EXPECT_TRUE(UUID::parse(started[0].substr(prefix.size(), 36))) << started[0];
    // 36 is the length of a UUID in text form, so the comparison starts right after the request's
    // identifier. The line shows all four commands, including the one too many.
    EXPECT_EQ(started[0].substr(prefix.size() + 36),
              " mode=2 path=/pub offset=7 commands=*FEAT; *PWD; *SYST; *NOOP");
    EXPECT_FALSE(log->contains("secret"));
    EXPECT_FALSE(log->contains("alice"));
}

TEST(RawFTPSRequestSetup, AHostThatCannotStandInAURLIsAnInvalidHost) {
    // In a URL the part before "@" is read as a login, which would leave another host than the one
    // configured. The configuration itself accepts the name; the request refuses it.
    const auto configuration = configurationFor(21, "user@elsewhere.example");
    EXPECT_THROW(RawFTPSRequest(configuration, "/", FTPSRequestMode::commands, 0, {}),
                 ConnectionValidationError);
}

TEST(RawFTPSRequestSetup, ACancelledCallerNeverReachesTheServer) {
    FTPSScriptedPeer peer(FTPSScriptedPeer::stayQuiet);
    RawFTPSRequest request(configurationFor(peer.port()), "/", FTPSRequestMode::commands, 0, {"*PWD"});
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(request.read(100, stop.get_token()), CancellationError);
    // This read gets no stop token, so the cancellation must come from state that the request kept
    // from the read before it.
    EXPECT_THROW(request.read(100), CancellationError) << "a cancelled request stays cancelled";
    request.close();
    request.close();
    EXPECT_EQ(peer.acceptedConnections(), 0);
}

TEST(FTPSControl, AbortStopsLiveRequestsAndRefusesNewOnes) {
    FTPSScriptedPeer peer(FTPSScriptedPeer::stayQuiet);
    const auto configuration = configurationFor(peer.port());
    const auto make = [&] {
        return std::make_shared<FTPSRequest>(configuration, "/", FTPSRequestMode::commands, 0,
                                             std::vector<std::string>{"*PWD"});
    };
    FTPSControl control;
    auto live = make();
    control.registerRequest(live);
    EXPECT_EQ(control.registeredCount(), 1u);

    // Aborting stops the live request but leaves it registered; close empties the registry.
    control.abort();
    EXPECT_TRUE(control.isAborted());
    EXPECT_THROW(live->read(10), CancellationError);

    auto late = make();
    EXPECT_THROW(control.registerRequest(late), CancellationError);
    EXPECT_THROW(late->read(10), CancellationError) << "a refused request is stopped";
    // The count covers the aborted live request alone, as the refused one was never added.
    EXPECT_EQ(control.registeredCount(), 1u);

    control.close();
    EXPECT_EQ(control.registeredCount(), 0u);
    EXPECT_EQ(peer.acceptedConnections(), 0);
}

TEST(FTPSRequest, StoppingIsFinalAndCloseIsRepeatable) {
    FTPSScriptedPeer peer(FTPSScriptedPeer::stayQuiet);
    FTPSRequest request(configurationFor(peer.port()), "/", FTPSRequestMode::commands, 0, {"*PWD"});
    request.stop();
    EXPECT_THROW(request.read(10), CancellationError);
    EXPECT_THROW(request.headers(), CancellationError);
    request.close();
    request.close();
}

} // namespace
} // namespace quillmere
