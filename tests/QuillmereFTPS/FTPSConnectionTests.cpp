/*
 * Checks how FTPSConnection fails: by refusing a connect before any traffic, by running into the
 * time limit, by finding the port closed and by being cancelled. The servers are scripted loopback
 * peers that accept and stay quiet, so the outcome depends on the client alone. The fixture's
 * tests share a peer whose connection count must still be zero at the end, while the others look
 * at error case, elapsed time and log. failureCase turns the exception a connect throws into a
 * value that can be compared.
 */
#include "FTPSScriptedPeer.h"
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/ConnectionValidationError.h"
#include "QuillmereCore/KeychainError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereFTPS/FTPSConnection.h"
#include "QuillmereFTPS/FTPSServerCapabilities.h"
#include "QuillmereFTPS/FTPSSession.h"
#include "support/InMemoryCredentialStore.h"
#include "support/LogRecorder.h"

#include <chrono>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::FTPSScriptedPeer;
using testing::InMemoryCredentialStore;

ConnectionProfile profileFor(std::uint16_t port,
                             ConnectionProtocol protocol = ConnectionProtocol::ftpsExplicit) {
    return ConnectionProfile::make(UUID::random(), "Loopback", "127.0.0.1", port, "alice", protocol,
                                   AuthenticationMethod::password, UUID::random(), "/", 2);
}

// Runs the operation and returns the case of the Error it throws. An exception of another type
// passes through and fails the test in gtest. If nothing is thrown, the failure is recorded here,
// so the test fails even if the default case returned below happens to equal the expected one.
template <typename Error>
typename Error::Case failureCase(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const Error& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no error of the expected type";
    return {};
}

// A connect's options with a time limit and a log the test reads.
FTPSConnection::Options loggedOptions(FTPSServerCapabilities& capabilities, std::chrono::milliseconds timeout,
                                      testing::LogRecorder& log) {
    FTPSConnection::Options options;
    // Only a pointer is kept, so the capabilities object must outlive every use of the options.
    options.capabilities = &capabilities;
    options.timeout = timeout;
    options.logger = log.logger("ftps");
    return options;
}

// Each test starts with a listening peer and empty capabilities. As the peer would accept a
// connection, the zero count in TearDown shows that the refusal came first and not that nobody was
// there to connect to.
class FTPSConnectionRefusals : public ::testing::Test {
protected:
    FTPSScriptedPeer peer{FTPSScriptedPeer::stayQuiet};
    FTPSServerCapabilities capabilities;

    FTPSConnection::Options options() {
        FTPSConnection::Options options;
        options.capabilities = &capabilities;
        // Limits the wait if a refusal fails to happen and the connect reaches the quiet peer.
        options.timeout = 2s;
        return options;
    }
    void TearDown() override {
        EXPECT_EQ(peer.acceptedConnections(), 0) << "refused before any traffic";
        // A refused connect must not leave anything recorded for the endpoint either.
        EXPECT_FALSE(capabilities.endpoint(profileFor(peer.port())).has_value());
    }
};

TEST_F(FTPSConnectionRefusals, APasswordThatWouldBreakTheCommandLine) {
    // A line break would end the PASS command early and turn the rest of the password into a
    // command of its own. The length of 3 keeps the NUL inside the last string.
    for (const std::string& password :
         std::vector<std::string>{"line\nbreak", "carriage\rreturn", std::string("n\0l", 3)}) {
        EXPECT_EQ(failureCase<RemoteError>([&] {
                      FTPSConnection::connect(profileFor(peer.port()),
                                              ConnectionCredential::password(password), options());
                  }),
                  RemoteError::Case::authenticationFailed);
    }
}

TEST_F(FTPSConnectionRefusals, APrivateKeyCredential) {
    EXPECT_EQ(failureCase<ConnectionValidationError>([&] {
                  FTPSConnection::connect(profileFor(peer.port()),
                                          ConnectionCredential::privateKey(bytesOf("-----BEGIN KEY-----")),
                                          options());
              }),
              ConnectionValidationError::Case::ftpsRequiresPassword);
}

TEST_F(FTPSConnectionRefusals, AnSFTPProfileAfterValidation) {
    // Nothing but the protocol is wrong at first, so the profile passes validation and is refused
    // after it, with invalidResponse.
    auto profile = profileFor(peer.port(), ConnectionProtocol::sftp);
    EXPECT_EQ(failureCase<RemoteError>([&] {
                  FTPSConnection::connect(profile, ConnectionCredential::password("secret"), options());
              }),
              RemoteError::Case::invalidResponse);
    // Now the host is invalid too, while the protocol is still SFTP. Getting invalidHost shows
    // that validation runs before the protocol check.
    profile.host = " ";
    const auto log = testing::LogRecorder::make();
    auto logged = options();
    // The recorder is attached only for this second attempt, so each level below holds exactly one
    // message.
    logged.logger = log->logger("ftps");
    EXPECT_EQ(failureCase<ConnectionValidationError>([&] {
                  FTPSConnection::connect(profile, ConnectionCredential::password("secret"), logged);
              }),
              ConnectionValidationError::Case::invalidHost);
    // The attempt is logged before the profile is validated, so it appears even for a profile that
    // is then refused.
    EXPECT_EQ(log->messages(LogLevel::info),
              std::vector<std::string>{"Connection attempt; " + profile.logDescription()});
    EXPECT_EQ(log->messages(LogLevel::error),
              std::vector<std::string>{"FTPS profile invalid; ConnectionValidationError.invalidHost"});
}

TEST_F(FTPSConnectionRefusals, MissingOrUnreachableCredentials) {
    auto store = std::make_shared<InMemoryCredentialStore>();
    // The connector keeps the store and reads it anew at each call, which is why the same one can
    // be used below while the store's contents and failures change.
    const auto connector = FTPSConnection::connector(store);
    const auto profile = profileFor(peer.port());
    // The store is still empty here, so there is no entry for the profile's credential.
    EXPECT_EQ(failureCase<RemoteError>([&] { connector(profile, {}); }),
              RemoteError::Case::credentialsMissing);

    // With a credential in place, the failures that follow can come only from reading the store,
    // not from a missing entry.
    store->save(ConnectionCredential::password("secret"), profile.credentialID);
    // Both statuses mean that the store cannot be read at present, and the caller gets the same
    // error as for a missing credential.
    for (const auto status : {KeychainError::notAvailable, KeychainError::interactionNotAllowed}) {
        store->failReads(KeychainError(status));
        EXPECT_EQ(failureCase<RemoteError>([&] { connector(profile, {}); }),
                  RemoteError::Case::credentialsMissing);
    }
    store->failReads(KeychainError(KeychainError::decode));
    // Written out instead of using failureCase because the status is compared here, not an error
    // case.
    try {
        connector(profile, {});
        ADD_FAILURE() << "connected without a readable credential";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), KeychainError::decode) << "other store failures pass unchanged";
    }
}

TEST(FTPSConnection, AServerThatNeverAnswersFailsAtTheTimeLimit) {
    FTPSScriptedPeer peer(FTPSScriptedPeer::stayQuiet);
    FTPSServerCapabilities capabilities;
    const auto log = testing::LogRecorder::make();
    const FTPSConnection::Options options = loggedOptions(capabilities, 400ms, *log);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureCase<RemoteError>([&] {
                  FTPSConnection::connect(profileFor(peer.port()), ConnectionCredential::password("secret"),
                                          options);
              }),
              RemoteError::Case::timedOut);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the limit was really waited for, with 10 ms of tolerance for
    // timers; the upper one shows that the 400 ms were used and not some longer default.
    EXPECT_GE(waited, 390ms);
    EXPECT_LT(waited, 2s);
    // Unlike the refusals above, this failure happens after the connection was accepted.
    EXPECT_EQ(peer.acceptedConnections(), 1);
    EXPECT_FALSE(capabilities.hasAskedForFeatures(profileFor(peer.port())))
        << "a failed connect records nothing";
    const auto failed = log->messages(LogLevel::error);
    // One failure gives two entries, in this order: first the request's, then the connect's with
    // the error it was translated to.
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_TRUE(failed[0].starts_with("FTPS request failed session=")) << failed[0];
    // Code 28 is libcurl's timeout, and the FTP reply stays 0 because the server never sent one.
    EXPECT_TRUE(
        failed[1].ends_with(" FTPS connect failed; libcurl code=28 FTP reply=0 protocol=[] translated=" +
                            RemoteError::timedOut().diagnosticText()))
        << failed[1];
}

// Nothing listens on the port, with either kind of TLS: the server could not be reached, which is not an
// interrupted connection.
TEST(FTPSConnection, AClosedPortIsAServerThatCannotBeReached) {
    // The peer listens just long enough to be given a port. Leaving the inner block destroys it,
    // so the number kept here belongs to a port on which it no longer listens.
    std::uint16_t closedPort = 0;
    {
        FTPSScriptedPeer peer(FTPSScriptedPeer::stayQuiet);
        closedPort = peer.port();
    }
    for (const ConnectionProtocol protocol :
         {ConnectionProtocol::ftpsExplicit, ConnectionProtocol::ftpsImplicit}) {
        SCOPED_TRACE(static_cast<int>(protocol));
        FTPSServerCapabilities capabilities;
        const auto log = testing::LogRecorder::make();
        // A closed loopback port refuses at once, so 5 s is far from being reached and a timeout
        // cannot pass for the expected result.
        const FTPSConnection::Options options = loggedOptions(capabilities, 5s, *log);
        EXPECT_EQ(failureCase<RemoteError>([&] {
                      FTPSConnection::connect(profileFor(closedPort, protocol),
                                              ConnectionCredential::password("secret"), options);
                  }),
                  RemoteError::Case::unreachable);
        const auto failed = log->messages(LogLevel::error);
        // Must hold before back() is called, which is undefined on an empty list.
        ASSERT_FALSE(failed.empty());
        EXPECT_TRUE(failed.back().ends_with("translated=" + RemoteError::unreachable().diagnosticText()))
            << failed.back();
    }
}

TEST(FTPSConnection, CancellingTheConnectEndsItPromptly) {
    FTPSScriptedPeer peer(FTPSScriptedPeer::stayQuiet);
    FTPSServerCapabilities capabilities;
    // The time limit stays at its default, so that no short limit set here competes with the
    // cancellation.
    FTPSConnection::Options options;
    options.capabilities = &capabilities;
    std::stop_source stop;
    // Declared after `stop`, so the thread is joined before the stop source it uses is destroyed.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(FTPSConnection::connect(profileFor(peer.port()), ConnectionCredential::password("secret"),
                                         options, stop.get_token()),
                 CancellationError);
    // The first 200 ms pass before the stop is requested, which leaves 250 ms for the connect to
    // notice it and unwind.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms + 250ms);
}

} // namespace
} // namespace quillmere
