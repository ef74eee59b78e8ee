/*
 * Tests how opening an SFTP connection fails: by timeout, cancellation, refusal, bad input or
 * missing credentials. Typically a test aims the client at a loopback listener that never speaks,
 * runs the attempt through a wrapper that records its error and duration, and then checks the log.
 * The listener also serves as a witness: accepting from it afterwards shows whether a connection
 * was made, and reading from that connection shows whether the client closed it.
 */
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/KeychainError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereSFTP/SFTPConnection.h"
#include "SFTPTestSupport.h"
#include "support/InMemoryCredentialStore.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;

// A TCP listener on 127.0.0.1 that accepts connections (the kernel completes them) but never says a word,
// like a server that hangs before its SSH identification.
class SilentListener {
public:
    // The port stays zero in `address`, so the kernel picks a free one and tests can run side by
    // side without clashing. `getsockname` then writes the chosen port back into `address`.
    SilentListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(socket_.get(), 16), 0);
        socklen_t length = sizeof address;
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }

    std::uint16_t port() const { return port_; }

    // The next connection made to the listener, if one arrives within `limit`.
    FileDescriptor accept(std::chrono::milliseconds limit) {
        pollfd descriptor{socket_.get(), POLLIN, 0};
        // A connection waits in the listen queue until it is accepted, so a test can ask for it
        // after the attempt is over. On a timeout or a poll error the result is an empty
        // descriptor.
        if (::poll(&descriptor, 1, int(limit.count())) != 1) {
            return FileDescriptor();
        }
        return FileDescriptor(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    FileDescriptor socket_;
    std::uint16_t port_ = 0;
};

// Whether the far end has closed `socket` within `limit` (after whatever it sent before).
bool closedByPeer(const FileDescriptor& socket, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Recomputed on each pass, so incoming data does not extend the limit. Rounding up keeps a
        // remainder of 0.4 ms as 1 ms instead of cutting it to 0 and giving up early.
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd descriptor{socket.get(), POLLIN, 0};
        if (remaining.count() <= 0 || ::poll(&descriptor, 1, int(remaining.count())) != 1) {
            return false;
        }
        char buffer[256];
        const auto count = ::recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        // Bytes that came before the close are read and dropped in chunks of up to 256. Zero is an
        // orderly close and gives true; a negative count, as after a reset, gives false.
        if (count <= 0) {
            return count == 0;
        }
    }
}

ConnectionProfile profileFor(std::uint16_t port) {
    auto profile = testProfile();
    profile.port = port;
    return profile;
}

// How a connection attempt ended and how long it took. Both failure fields stay unset if the
// attempt succeeded, which `attempt` has then already recorded as a test failure.
struct Attempt {
    std::optional<RemoteError::Case> remoteError;
    bool cancelled = false;
    std::chrono::steady_clock::duration elapsed{};
};

template <class Function>
Attempt attempt(Function&& function) {
    Attempt result;
    const auto start = std::chrono::steady_clock::now();
    try {
        function();
        ADD_FAILURE() << "the connection attempt succeeded";
    } catch (const RemoteError& error) {
        result.remoteError = error.errorCase();
    } catch (const CancellationError&) {
        result.cancelled = true;
    }
    result.elapsed = std::chrono::steady_clock::now() - start;
    return result;
}

bool hasMessage(const RecordingLogSink& log, const std::string& suffix) {
    for (const auto& message : log.messages()) {
        if (message.ends_with(suffix)) {
            return true;
        }
    }
    return false;
}

TEST(SFTPConnect, AServerThatNeverSpeaksTimesOutAtTheWholeBudgetNotAtTheTCPLimit) {
    SilentListener listener;
    auto log = std::make_shared<RecordingLogSink>();
    SFTPConnection::Settings settings;
    // The kernel completes the TCP connect, so the 200 ms limit is met at once and the silence
    // falls under the 800 ms budget. An attempt ended by the shorter limit would fail the lower
    // bound below.
    settings.timeout = 800ms;
    settings.tcpConnectTimeout = 200ms;
    settings.log = log;

    const auto result = attempt([&] {
        SFTPConnection::open(profileFor(listener.port()), ConnectionCredential::password("pw"), {}, settings);
    });
    EXPECT_EQ(result.remoteError, RemoteError::Case::timedOut);
    EXPECT_GE(result.elapsed, 800ms);
    EXPECT_LT(result.elapsed, 5s);

    EXPECT_TRUE(hasMessage(*log, " Operation deadline expired after 0.800 s"));
    EXPECT_EQ(log->matching("operation=connect stage=SSH negotiation/authentication ").size(), 1u);
    EXPECT_TRUE(hasMessage(*log, " Connection result=RemoteError.timedOut"));
    // The attempt's socket is closed, not left to linger.
    const auto accepted = listener.accept(1s);
    ASSERT_TRUE(accepted.valid());
    EXPECT_TRUE(closedByPeer(accepted, 2s));
}

TEST(SFTPConnect, CancellingDuringTheConnectClosesTheSocketAndReportsCancellation) {
    SilentListener listener;
    auto log = std::make_shared<RecordingLogSink>();
    SFTPConnection::Settings settings;
    settings.log = log;
    std::stop_source stop;
    // The 200 ms delay lets the attempt get as far as waiting for the server; the 3 s bound below
    // then shows that the stop ended it.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });

    const auto result = attempt([&] {
        SFTPConnection::open(profileFor(listener.port()), ConnectionCredential::password("pw"),
                             stop.get_token(), settings);
    });
    EXPECT_TRUE(result.cancelled);
    EXPECT_LT(result.elapsed, 3s);
    const auto failures = log->matching("operation=connect ");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, LogLevel::debug);
    EXPECT_TRUE(failures[0].message.ends_with(" raw=CancellationError"));
    EXPECT_TRUE(hasMessage(*log, " Connection result=CancellationError"));
    const auto accepted = listener.accept(1s);
    ASSERT_TRUE(accepted.valid());
    EXPECT_TRUE(closedByPeer(accepted, 2s));
}

TEST(SFTPConnect, ACallerCancelledBeforehandMakesNoConnection) {
    SilentListener listener;
    auto log = std::make_shared<RecordingLogSink>();
    SFTPConnection::Settings settings;
    settings.log = log;
    std::stop_source stop;
    stop.request_stop();
    const auto result = attempt([&] {
        SFTPConnection::open(profileFor(listener.port()), ConnectionCredential::password("pw"),
                             stop.get_token(), settings);
    });
    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(hasMessage(*log, " Connection result=CancellationError"));
    // The kernel would complete a loopback connect without the test's help, so a queue still empty
    // after 200 ms means that none was made.
    EXPECT_FALSE(listener.accept(200ms).valid());
}

TEST(SFTPConnect, FailuresBeforeTheNetworkSendNothing) {
    struct Case {
        const char* name;
        std::function<void(ConnectionProfile&)> changeProfile;
        ConnectionCredential credential;
        RemoteError::Case expected;
        std::string failureLine;
    };
    // The first case blanks the host and keeps a plain password; the second leaves the profile
    // alone and breaks the key, as 0xFF cannot occur in UTF-8. So each stops at a stage of its
    // own.
    const std::vector<Case> cases{
        {"profile without a host", [](ConnectionProfile& profile) { profile.host = " "; },
         ConnectionCredential::password("pw"), RemoteError::Case::disconnected, "stage=validation elapsed="},
        {"key that is not UTF-8", [](ConnectionProfile&) {},
         ConnectionCredential::privateKey(Bytes{0xFF, 0x00}), RemoteError::Case::invalidPrivateKey,
         "stage=prepare authentication elapsed="},
    };
    for (const auto& testCase : cases) {
        // A new listener and log for each case keep one case's connection or records from counting
        // for the next.
        SilentListener listener;
        auto log = std::make_shared<RecordingLogSink>();
        SFTPConnection::Settings settings;
        settings.log = log;
        auto profile = profileFor(listener.port());
        testCase.changeProfile(profile);
        const auto result =
            attempt([&] { SFTPConnection::open(profile, testCase.credential, {}, settings); });
        EXPECT_EQ(result.remoteError, testCase.expected) << testCase.name;
        const auto failures = log->matching("operation=connect ");
        ASSERT_EQ(failures.size(), 1u) << testCase.name;
        EXPECT_NE(failures[0].message.find(testCase.failureLine), std::string::npos) << failures[0].message;
        EXPECT_FALSE(listener.accept(100ms).valid()) << testCase.name;
    }
}

TEST(SFTPConnect, ARefusedConnectionNamesTheAddressAndItsError) {
    // Binding a listener and then destroying it gives a port that was free a moment ago and has
    // nobody listening, so the connect is refused.
    std::uint16_t closedPort = 0;
    {
        SilentListener listener;
        closedPort = listener.port();
    }
    auto log = std::make_shared<RecordingLogSink>();
    SFTPConnection::Settings settings;
    settings.log = log;
    const auto result = attempt([&] {
        SFTPConnection::open(profileFor(closedPort), ConnectionCredential::password("pw"), {}, settings);
    });
    EXPECT_EQ(result.remoteError, RemoteError::Case::unreachable) << "nothing was interrupted";
    const auto failures = log->matching("operation=connect stage=DNS/TCP connect ");
    ASSERT_EQ(failures.size(), 1u);
    // The raw text has to name the address tried and the system's own error; 111 is Linux's number
    // for a refused connection.
    EXPECT_TRUE(failures[0].message.ends_with(" raw=ConnectError; 127.0.0.1:" + std::to_string(closedPort) +
                                              ": SystemCallError errno=111 (Connection refused)"))
        << failures[0].message;
    EXPECT_TRUE(hasMessage(*log, " Connection result=RemoteError.unreachable"));
}

TEST(SFTPConnector, ACredentialTheStoreCannotGiveStopsTheAttemptBeforeItStarts) {
    struct Case {
        const char* name;
        std::optional<std::int32_t> storeFailure;  // none: nothing is stored
        std::optional<RemoteError::Case> expected; // none: the store's own error comes through
    };
    // Three of the four store outcomes count as having no credential; the last status is passed on
    // for the caller to see.
    const std::vector<Case> cases{
        {"nothing stored", std::nullopt, RemoteError::Case::credentialsMissing},
        {"keychain not available", KeychainError::notAvailable, RemoteError::Case::credentialsMissing},
        {"interaction not allowed", KeychainError::interactionNotAllowed,
         RemoteError::Case::credentialsMissing},
        {"another keychain failure", -34018, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SilentListener listener;
        auto store = std::make_shared<InMemoryCredentialStore>();
        if (testCase.storeFailure) {
            store->failReads(KeychainError(*testCase.storeFailure));
        }
        auto log = std::make_shared<RecordingLogSink>();
        SFTPConnection::Settings settings;
        settings.log = log;
        const auto connector = SFTPConnection::connector(store, settings);
        try {
            connector(profileFor(listener.port()), {});
            ADD_FAILURE() << testCase.name;
        } catch (const RemoteError& error) {
            // With `expected` empty this comparison fails, so a `RemoteError` in the last case is
            // caught as a mistake; the handler below does the same for a `KeychainError` where a
            // `RemoteError` was due.
            EXPECT_EQ(std::optional(error.errorCase()), testCase.expected) << testCase.name;
        } catch (const KeychainError& error) {
            EXPECT_FALSE(testCase.expected) << testCase.name;
            EXPECT_EQ(error.status(), -34018);
        }
        // The credential is looked up before the attempt begins, so not even a `Connection result`
        // line is logged, unlike for a caller cancelled beforehand.
        EXPECT_TRUE(log->records().empty()) << testCase.name;
        EXPECT_FALSE(listener.accept(100ms).valid()) << testCase.name;
    }
}

} // namespace
} // namespace quillmere::testing
