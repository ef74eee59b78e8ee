/*
 * Runs requests against real FTP servers, from the C layer over libcurl up to FTPSRequest. The
 * first tests drive the C functions through CRequest and check traces, connection reuse and
 * certificate capture. The later ones use configurations from the test support and cover
 * downloads, listings, logging, cancellation, certificate approval, reconnection and concurrent
 * use. Requests made from the same configuration share connections and approved certificates, so
 * several tests run a warm-up request first or depend on the order of their requests.
 */
#include "FTPSServerTestSupport.h"
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereFTPS/FTPRequestError.h"
#include "QuillmereFTPS/FTPSCurl.h"
#include "QuillmereFTPS/RawFTPSRequest.h"
#include "support/LogRecorder.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::TestServers;
using SteadyClock = std::chrono::steady_clock;

std::string text(const Bytes& bytes) {
    return stringOf(bytes);
}

// The raw request's failure, before any retry or approval question.
FTPRequestError rawFailure(const FTPSConfiguration& configuration, const std::string& path) {
    // PWD merely gives the request something to do; the callers are interested in how connecting
    // fails. Reading continues until an error is thrown or an empty block marks the end.
    RawFTPSRequest request(configuration, path, FTPSRequestMode::commands, 0, {"*PWD"});
    try {
        while (!request.read(65536).empty()) {
        }
    } catch (const FTPRequestError& error) {
        request.close();
        return error;
    }
    request.close();
    ADD_FAILURE() << "the request succeeded";
    // Reached only after the failure has been recorded. The empty error lets the caller go on to
    // its own checks.
    return {};
}

// ---- The C layer on a real server: trace, reuse, certificates ----

struct CRequest {
    // Owns one C request and destroys it with the handle. body is a copy, so it can still be read
    // after the handle is reset, whereas trace() and headers() need the live handle. code stays -1
    // until run has read something.
    std::unique_ptr<FTPSCurlRequest, void (*)(FTPSCurlRequest*)> handle{nullptr, ftps_request_destroy};
    int code = -1;
    std::string body;

    void run() {
        unsigned char buffer[65536];
        std::size_t length = 0;
        // Two things end the loop: a code other than 0, which is a failure, or code 0 with length
        // 0, which is the end of the data. After run, code 0 therefore means that the request
        // finished.
        while ((code = ftps_request_read(handle.get(), buffer, sizeof buffer, &length)) == 0 && length > 0) {
            body.append(reinterpret_cast<const char*>(buffer), length);
        }
    }
    std::string trace() const { return ftps_request_protocol_trace(handle.get()); }
    std::string headers() const { return ftps_request_headers(handle.get()); }
};

// A verify callback answers 1 to accept the certificate and 0 to refuse it.
int acceptAnything(const unsigned char*, std::size_t, void*) {
    return 1;
}
int refuseAnything(const unsigned char*, std::size_t, void*) {
    return 0;
}

// Builds a C request without running it. A null share gives the request no connections to reuse,
// and a null verify leaves the decision to certificate authorities: those in the given file, or
// the system's when there is none.
CRequest cRequest(TestServer server, std::uint32_t mode, const std::string& path, FTPSCurlShare* share,
                  ftps_verify_callback verify, const char* certificateAuthorityFile = nullptr,
                  const char* command = nullptr) {
    const auto& servers = TestServers::get();
    const std::string scheme = server == TestServer::ftpsImplicit ? "ftps" : "ftp";
    // The slash is added here, so a path that begins with one produces two in the URL; libcurl
    // takes the second as the server's root folder.
    const std::string url = scheme + "://127.0.0.1:" + std::to_string(servers.port(server)) + "/" + path;
    CRequest request;
    // The command count is 0 when command is null, because &command itself is never null and would
    // otherwise offer a list holding one null entry. The URL string ends with this function,
    // before the request is run, so this relies on the create call keeping what it needs.
    request.handle.reset(ftps_request_create(url.c_str(), servers.user().c_str(), servers.password().c_str(),
                                             mode, 0, 10000, certificateAuthorityFile, &command,
                                             command != nullptr ? 1 : 0, verify, nullptr, share));
    return request;
}

TEST(FTPSCurlServer, TracesCarryCommandNamesAndCodesButNoSecrets) {
    std::unique_ptr<FTPSCurlShare, void (*)(FTPSCurlShare*)> share(ftps_share_create(), ftps_share_release);
    const auto& servers = TestServers::get();
    const std::string folder = servers.remotePath(TestServer::ftpsExplicit, "tree") + "/";

    // libcurl reads the leading "*" as permission to continue when the command fails, so the
    // listing does not depend on the server's answer to SITE HELP.
    auto first = cRequest(TestServer::ftpsExplicit, FTPS_MODE_LIST, folder, share.get(), acceptAnything,
                          nullptr, "*SITE HELP");
    first.run();
    ASSERT_EQ(first.code, 0) << first.headers();
    // The trace pairs each command name with its reply code: 234 accepts TLS, 331 asks for the
    // password and 230 confirms the login.
    EXPECT_NE(first.trace().find("AUTH 234 USER 331 PASS 230"), std::string::npos) << first.trace();
    EXPECT_NE(first.trace().find("command 214"), std::string::npos)
        << "SITE is not a traced name: " << first.trace();
    // LIST has two replies, 150 when the data connection opens and 226 when the transfer is
    // complete.
    EXPECT_NE(first.trace().find("LIST 150 226"), std::string::npos) << first.trace();
    // The folder name is searched for as well, since paths must stay out of the trace just as the
    // credentials do.
    for (const std::string& secret : {servers.password(), servers.user(), std::string("tree")}) {
        EXPECT_EQ(first.trace().find(secret), std::string::npos) << first.trace();
    }
    EXPECT_EQ(ftps_request_connection_reused(first.handle.get()), 0);
    // A reply line coded 522 is vsftpd's refusal of a data connection that did not resume the TLS session;
    // the digits alone also turn up in other replies, in a passive port such as "(|||31522|)".
    EXPECT_EQ(("\n" + first.headers()).find("\n522"), std::string::npos)
        << "data connections resume the TLS session:\n"
        << first.headers();
    // The first request has to let go of its connection before the second can take it from the
    // share. Its body remains for the comparison below.
    first.handle.reset();

    auto second = cRequest(TestServer::ftpsExplicit, FTPS_MODE_LIST, folder, share.get(), acceptAnything);
    second.run();
    ASSERT_EQ(second.code, 0);
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(ftps_request_connection_reused(second.handle.get()), 1);
    // A reused connection is already logged in, so no USER may appear in the second trace.
    EXPECT_EQ(second.trace().find("USER"), std::string::npos) << second.trace();
}

TEST(FTPSCurlServer, TheCertificateIsCapturedWhateverDecidesAboutIt) {
    const Bytes serverCertificate = TestServers::get().certificateDER(TestServer::ftpsExplicit);

    // No share is passed, so a new connection is made and the TLS handshake has to present the
    // certificate.
    auto refused = cRequest(TestServer::ftpsExplicit, FTPS_MODE_COMMANDS, "/", nullptr, refuseAnything);
    refused.run();
    EXPECT_EQ(refused.code, FTPS_READ_PEER_REFUSED);
    EXPECT_EQ(ftps_request_verify_error(refused.handle.get()), FTPS_VERIFY_ERROR_APPLICATION);
    std::int64_t length = 0;
    // The refusal ends the connection, but the certificate must remain readable from the request,
    // since a user can only be asked about a certificate that was kept.
    const unsigned char* der = ftps_request_certificate(refused.handle.get(), &length);
    EXPECT_EQ(Bytes(der, der + length), serverCertificate);

    // Without a callback the system's trust decides, and a self-signed certificate is not in it.
    auto untrusted = cRequest(TestServer::ftpsImplicit, FTPS_MODE_COMMANDS, "/", nullptr, nullptr);
    untrusted.run();
    EXPECT_EQ(untrusted.code, FTPS_READ_PEER_REFUSED);
    EXPECT_EQ(ftps_request_verify_error(untrusted.handle.get()), 18); // self-signed leaf
    der = ftps_request_certificate(untrusted.handle.get(), &length);
    // The implicit server is compared with the explicit server's certificate, so this check relies
    // on both presenting the same one.
    EXPECT_EQ(Bytes(der, der + length), serverCertificate);

    // Given as a certificate authority, the certificate is trusted, host name check included.
    const std::string authority = TestServers::get().certificatePEM(TestServer::ftpsExplicit).string();
    // authority is a named local because cRequest receives only a pointer, and the text must stay
    // valid while the request runs.
    auto trusted =
        cRequest(TestServer::ftpsExplicit, FTPS_MODE_COMMANDS, "/", nullptr, nullptr, authority.c_str());
    trusted.run();
    EXPECT_EQ(trusted.code, 0) << trusted.headers();
}

// ---- Raw requests and requests ----

class FTPSRequestOnServer : public ::testing::TestWithParam<TestServer> {};

TEST_P(FTPSRequestOnServer, DownloadsFromTheStartAndFromAnOffset) {
    const auto configuration = testing::ftpsConfiguration(GetParam());
    const std::string path = TestServers::get().remotePath(GetParam(), "tree/hello.txt");
    const Bytes expected = testing::localFileContents(TestServers::get().localPath("tree/hello.txt"));
    // The second half skips five bytes, so the file must be longer than that for begin() + 5 to
    // lie inside the expected data and leave something to read.
    ASSERT_GT(expected.size(), 5u);

    FTPSRequest whole(configuration, path, FTPSRequestMode::download, 0, {});
    EXPECT_EQ(testing::readToEnd(whole), expected);
    // One more read after the end must return an empty block again, neither failing nor starting
    // the transfer over.
    EXPECT_TRUE(whole.read(100).empty()) << "the end stays the end";
    whole.close();

    // An offset of 5 drops the first five bytes: a file of 12 bytes would arrive as its last 7.
    FTPSRequest tail(configuration, path, FTPSRequestMode::download, 5, {});
    EXPECT_EQ(testing::readToEnd(tail, 1), Bytes(expected.begin() + 5, expected.end()));
    tail.close();
}

TEST_P(FTPSRequestOnServer, ListsAndRunsCommands) {
    const auto server = GetParam();
    const auto configuration = testing::ftpsConfiguration(server);
    const std::string folder = TestServers::get().remotePath(server, "tree") + "/";
    // Machine listings are asked only of the server set up for MLSD; their lines carry facts such
    // as type=file, which the check below looks for.
    const auto mode =
        server == TestServer::ftpsMLSD ? FTPSRequestMode::machineListing : FTPSRequestMode::listing;

    FTPSRequest listing(configuration, folder, mode, 0, {});
    // headers() runs the request to its end and returns the collected body together with the
    // server's reply text.
    const auto listed = listing.headers();
    listing.close();
    EXPECT_NE(text(listed.body).find("hello.txt"), std::string::npos) << text(listed.body);
    if (server == TestServer::ftpsMLSD) {
        EXPECT_NE(text(listed.body).find("type=file"), std::string::npos) << text(listed.body);
    }

    FTPSRequest commands(configuration, "/", FTPSRequestMode::commands, 0, {"*FEAT", "*PWD"});
    const auto replies = commands.headers();
    commands.close();
    // Commands alone open no data connection, so their answers are found in the reply text and the
    // body stays empty.
    EXPECT_TRUE(replies.body.empty());
    // "211-" opens the multi-line reply to FEAT, and 257 is the reply to PWD with the folder in
    // quotes.
    EXPECT_NE(replies.replyText.find("211-"), std::string::npos) << replies.replyText;
    EXPECT_NE(replies.replyText.find("257 \""), std::string::npos) << replies.replyText;
}

INSTANTIATE_TEST_SUITE_P(Servers, FTPSRequestOnServer,
                         ::testing::Values(TestServer::ftpsExplicit, TestServer::ftpsImplicit,
                                           TestServer::ftpsMLSD),
                         [](const auto& info) { return testing::testNameOf(info.param); });

TEST(FTPSRequestServer, LogsStartCompletionAndFailureButNoSecret) {
    const auto server = TestServer::ftpsExplicit;
    const auto log = testing::LogRecorder::make();
    const auto configuration =
        testing::ftpsConfiguration(server, true, {}, testing::serverTestTimeout, log->logger("ftps"));
    const std::string tag = configuration.sessionTag();

    FTPSRequest download(configuration, TestServers::get().remotePath(server, "tree/hello.txt"),
                         FTPSRequestMode::download, 0, {});
    testing::readToEnd(download);
    download.close();
    const auto started = log->messages(LogLevel::debug, "Starting " + tag + " request=");
    ASSERT_EQ(started.size(), 1u);
    // A download is logged as mode 0. With no commands the line ends right after "commands=",
    // which is why the end of the line is compared.
    EXPECT_TRUE(started[0].ends_with(
        " mode=0 path=" + TestServers::get().remotePath(server, "tree/hello.txt") + " offset=0 commands="))
        << started[0];
    const auto completed = log->messages(LogLevel::debug, "Completed " + tag);
    ASSERT_EQ(completed.size(), 1u) << "reading past the end writes no second line";
    // This is the first request of the configuration, so it cannot reuse a connection and the
    // trace begins with the greeting, 220, and a full login.
    EXPECT_NE(completed[0].find(" reply=226 reusedConnection=false protocol=[220 AUTH 234 USER 331 PASS 230"),
              std::string::npos)
        << completed[0];

    FTPSRequest missing(configuration, TestServers::get().remotePath(server, "tree/missing.txt"),
                        FTPSRequestMode::download, 0, {});
    EXPECT_THROW(testing::readToEnd(missing), FTPRequestError);
    missing.close();
    const auto failed = log->messages(LogLevel::error, "FTPS request failed " + tag);
    ASSERT_EQ(failed.size(), 1u);
    // Code 78 is libcurl's error for a remote file that was not found, and 550 is the server's own
    // reply.
    EXPECT_NE(failed[0].find("; libcurl code=78 FTP reply=550 protocol=["), std::string::npos) << failed[0];
    // The closing bracket directly after "SIZE 550" shows that the request ended at the size
    // query, before any attempt to retrieve the file.
    EXPECT_NE(failed[0].find("SIZE 550] translated=RemoteError.fileNotFound"), std::string::npos)
        << failed[0];

    // The search covers all records of both requests at each level, not only the lines examined
    // above.
    for (const auto& record : log->records()) {
        EXPECT_EQ(record.message.find(TestServers::get().password()), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(TestServers::get().user()), std::string::npos) << record.message;
    }
}

TEST(FTPSRequestServer, ASlowReaderLosesNothingAcrossPauses) {
    const auto configuration = testing::ftpsConfiguration(TestServer::ftpsExplicit);
    const auto big = TestServers::get().bigFile();
    FTPSRequest request(configuration,
                        TestServers::get().remotePath(TestServer::ftpsExplicit, big.relativePath),
                        FTPSRequestMode::download, 0, {});
    SHA256Hasher hasher;
    std::uint64_t total = 0;
    for (int block = 0;; ++block) {
        // Small, uneven reads, with pauses that let the transfer fill its buffer and stop.
        const Bytes bytes = request.read(block % 3 == 0 ? 100000 : 65536);
        if (bytes.empty()) {
            break;
        }
        hasher.update(bytes.data(), bytes.size());
        total += bytes.size();
        // Blocks 0, 256, 512 and so on are followed by a pause, which leaves at most about 19.7
        // million bytes between two pauses.
        if (block % 256 == 0) {
            std::this_thread::sleep_for(20ms);
        }
    }
    request.close();
    // The size shows lost or repeated bytes, and the hash also shows bytes that are wrong or out
    // of order.
    EXPECT_EQ(total, big.size);
    EXPECT_EQ(hexString(hasher.finish()), big.sha256);
}

TEST(FTPSRequestServer, CancellingARunningDownloadEndsItPromptly) {
    const auto configuration = testing::ftpsConfiguration(TestServer::ftpsExplicit);
    const auto big = TestServers::get().bigFile();
    FTPSRequest request(configuration,
                        TestServers::get().remotePath(TestServer::ftpsExplicit, big.relativePath),
                        FTPSRequestMode::download, 0, {});
    std::stop_source stop;
    std::atomic<std::uint64_t> received{0};
    auto reading = std::async(std::launch::async, [&] {
        for (;;) {
            // The token goes into each read, so a stop can interrupt a read that is already
            // waiting for data.
            const Bytes bytes = request.read(65536, stop.get_token());
            if (bytes.empty()) {
                return;
            }
            received += bytes.size();
            std::this_thread::sleep_for(1ms); // slow enough that the file is still running when cancelled
        }
    });
    // Waiting for the first million bytes makes the stop arrive in the middle of the transfer and
    // not while the request is still connecting.
    while (received < 1000000) {
        std::this_thread::sleep_for(5ms);
    }
    const auto cancelledAt = SteadyClock::now();
    stop.request_stop();
    ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
    EXPECT_LT(SteadyClock::now() - cancelledAt, 150ms);
    // get() rethrows what ended the reading thread. Had the download reached its end, the lambda
    // would have returned normally and this check would fail.
    EXPECT_THROW(reading.get(), CancellationError);
    // Fewer bytes than the file holds confirms that the cancellation cut a transfer that was still
    // running.
    EXPECT_LT(received.load(), big.size);
    request.close();
}

TEST(FTPSRequestServer, AnUnknownCertificateIsCapturedAndPinningItLetsTheRequestThrough) {
    const auto server = TestServer::ftpsExplicit;
    const Bytes serverCertificate = TestServers::get().certificateDER(server);

    const auto failure = rawFailure(testing::ftpsConfiguration(server, false), "/");
    // 60 is libcurl's code for a peer certificate that failed verification.
    EXPECT_EQ(failure.code, 60);
    ASSERT_TRUE(failure.certificate);
    EXPECT_EQ(failure.certificate->der(), serverCertificate);
    EXPECT_EQ(failure.certificate->issue(), TLSCertificate::Issue::untrusted);
    EXPECT_FALSE(failure.certificateWasApproved);
    EXPECT_EQ(failure.remoteError().errorCase(), RemoteError::Case::tlsCertificateApproval);
    EXPECT_EQ(failure.certificate->sha256Fingerprint(), TLSCertificate::sha256Fingerprint(serverCertificate));

    FTPSRequest pinned(testing::ftpsConfiguration(server, true), "/", FTPSRequestMode::commands, 0, {"*PWD"});
    EXPECT_NO_THROW(pinned.headers());
    pinned.close();

    // Pinned to another certificate: refused by the pins, reported as a changed certificate.
    auto otherPin = testing::ftpsConfiguration(server, false);
    // profile is a copy, so approving a certificate in it leaves otherPin unchanged; the
    // configuration is built again from the altered profile. The pin comes from the MLSD server,
    // whose certificate must differ from the explicit server's for this case to work.
    auto profile = otherPin.profile;
    profile.approveCertificate(TestServers::get().certificateDER(TestServer::ftpsMLSD));
    otherPin = FTPSConfiguration::make(profile, TestServers::get().password(), testing::serverTestTimeout,
                                       std::nullopt, {}, AppLogger("ftps"));
    const auto changedFailure = rawFailure(otherPin, "/");
    ASSERT_TRUE(changedFailure.certificate);
    EXPECT_EQ(changedFailure.certificate->issue(), TLSCertificate::Issue::changed);
    EXPECT_FALSE(changedFailure.certificateWasApproved);
}

TEST(FTPSRequestServer, TheUsersAnswerDecidesAndAnApprovalLastsForTheConnection) {
    const auto server = TestServer::ftpsImplicit;
    // Both values are atomic because the handler may run on another thread than the test.
    std::atomic<int> asked{0};
    std::atomic<bool> answer{false};
    const auto log = testing::LogRecorder::make();
    const auto configuration = testing::ftpsConfiguration(
        server, false,
        [&](const ConnectionProfile& profile, const TLSCertificate& certificate, std::stop_token) {
            // The handler counts each question and checks that it concerns this server's port and
            // certificate before giving the current answer.
            ++asked;
            EXPECT_EQ(profile.port, TestServers::get().port(server));
            EXPECT_EQ(certificate.der(), TestServers::get().certificateDER(server));
            return answer.load();
        },
        testing::serverTestTimeout, log->logger("ftps"));

    FTPSRequest declined(configuration, "/", FTPSRequestMode::commands, 0, {"*PWD"});
    try {
        declined.headers();
        ADD_FAILURE() << "a declined certificate was used";
    } catch (const RemoteError& error) {
        // A declined question ends as an invalid certificate. The last case of this test, where
        // nobody could be asked, ends as a request for approval instead.
        EXPECT_EQ(error.errorCase(), RemoteError::Case::tlsCertificateInvalid);
    }
    declined.close();
    EXPECT_EQ(asked, 1);

    EXPECT_EQ(log->messages(LogLevel::notice, "TLS certificate approval required"),
              std::vector<std::string>{
                  "TLS certificate approval required " + configuration.sessionTag() +
                  " SHA256=" + TLSCertificate::sha256Fingerprint(TestServers::get().certificateDER(server))});

    // The configuration is the same as for the declined request. A no is not remembered, so the
    // user is asked again and the count goes from 1 to 2.
    answer = true;
    FTPSRequest approved(configuration, "/", FTPSRequestMode::commands, 0, {"*PWD"});
    EXPECT_NE(approved.headers().replyText.find("257"), std::string::npos);
    approved.close();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(configuration.trust->acceptedCertificates().size(), 1u);

    FTPSRequest later(configuration, "/", FTPSRequestMode::commands, 0, {"*PWD"});
    EXPECT_NO_THROW(later.headers());
    later.close();
    EXPECT_EQ(asked, 2) << "the approval is pinned for the rest of the connection";

    // Without a handler the question goes to the caller, certificate included.
    FTPSRequest unasked(testing::ftpsConfiguration(server, false), "/", FTPSRequestMode::commands, 0,
                        {"*PWD"});
    try {
        unasked.headers();
        ADD_FAILURE() << "connected without an approval";
    } catch (const RemoteError& error) {
        // This is an ASSERT because the next line dereferences the certificate, which is expected
        // only with this error case.
        ASSERT_EQ(error.errorCase(), RemoteError::Case::tlsCertificateApproval);
        EXPECT_EQ(error.certificate()->der(), TestServers::get().certificateDER(server));
    }
    unasked.close();
}

TEST(FTPSRequestServer, StoppingARequestThatWaitsForTheUserEndsTheWaitAndIgnoresALateYes) {
    // The mutex guards asking and release, and the one condition variable announces both changes:
    // the handler reports that it was asked, and the test later lets it answer.
    std::mutex mutex;
    std::condition_variable changed;
    bool asking = false;
    bool release = false;
    const auto configuration = testing::ftpsConfiguration(
        TestServer::ftpsExplicit, false,
        [&](const ConnectionProfile&, const TLSCertificate&, std::stop_token) {
            std::unique_lock lock(mutex);
            asking = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; }); // a user who does not look at the stop request
            return true;
        });
    auto request = std::make_shared<FTPSRequest>(configuration, "/", FTPSRequestMode::commands, 0,
                                                 std::vector<std::string>{"*PWD"});
    auto waiting = std::async(std::launch::async, [&] { return request->headers(); });
    {
        std::unique_lock lock(mutex);
        // Once asking is true the request is waiting for the user, so stop() meets that wait and
        // not an earlier stage of connecting.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return asking; }));
    }
    const auto stoppedAt = SteadyClock::now();
    request->stop();
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    // The handler is still blocked here, because release is false. headers() must therefore return
    // without waiting for the answer.
    EXPECT_LT(SteadyClock::now() - stoppedAt, 100ms);
    EXPECT_THROW(waiting.get(), CancellationError);
    {
        std::lock_guard lock(mutex);
        // Only now can the handler return its yes, well after the request was stopped. It uses the
        // test's locals by reference, so it must also be released before they end.
        release = true;
        changed.notify_all();
    }
    // Gives the late answer time to arrive; checking at once could pass merely because it had not
    // come yet.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(configuration.trust->acceptedCertificates().empty()) << "the late yes is ignored";
    request->close();
}

TEST(FTPSRequestServer, ADroppedIdleConnectionIsReplacedOnceBeforeAnythingArrived) {
    const auto server = TestServer::ftpsIdleTimeout;
    const auto log = testing::LogRecorder::make();
    const auto configuration =
        testing::ftpsConfiguration(server, true, {}, testing::serverTestTimeout, log->logger("ftps"));
    // Leaves a logged-in connection behind for the listing to reuse.
    FTPSRequest warmUp(configuration, "/", FTPSRequestMode::commands, 0, {"*PWD"});
    warmUp.headers();
    warmUp.close();

    // Sleeping 1.5 seconds beyond the server's idle limit makes sure the server has ended the
    // session, while the client still holds the connection.
    std::this_thread::sleep_for(TestServers::get().idleSessionTimeout() + 1500ms);

    const std::string folder = TestServers::get().remotePath(server, "tree") + "/";
    FTPSRequest listing(configuration, folder, FTPSRequestMode::listing, 0, {});
    // The first attempt fails on the dead connection, but the caller sees only the result of the
    // second.
    EXPECT_NE(text(listing.headers().body).find("hello.txt"), std::string::npos);
    listing.close();
    const std::string reconnected =
        "Reused FTPS connection was no longer usable; connecting again " + configuration.sessionTag();
    EXPECT_EQ(log->messages(LogLevel::notice, "Reused FTPS connection"),
              std::vector<std::string>{reconnected});
    // The failed attempt ran on the reused connection: it sent its first command and no login.
    const auto failed = log->messages(LogLevel::error, "FTPS request failed");
    ASSERT_EQ(failed.size(), 1u);
    // CWD directly after the bracket shows that no AUTH, USER or PASS came before it.
    EXPECT_NE(failed[0].find("protocol=[CWD"), std::string::npos) << failed[0];
}

TEST(FTPSRequestServer, ATransferCutAfterDeliveringDataIsNotRepeated) {
    const auto server = TestServer::ftpsExplicit;
    const auto configuration = testing::ftpsConfiguration(server);
    // The download must run on a reused connection, because that is where a lost connection can
    // lead to a second attempt.
    FTPSRequest warmUp(configuration, "/", FTPSRequestMode::commands, 0, {"*PWD"});
    warmUp.headers();
    warmUp.close();

    testing::ServedScratchFolder scratch("cut");
    // 64 MiB is meant to be more than the buffers on the way can hold, so the server is still
    // reading the file when its session is killed.
    scratch.writeFile("large.bin", std::string(64 * 1024 * 1024, 'q'));
    FTPSRequest download(configuration, scratch.remotePath(server, "large.bin"), FTPSRequestMode::download, 0,
                         {});
    // Once the caller holds a byte, starting over would deliver the beginning of the file twice,
    // so from here on a cut has to be reported.
    ASSERT_FALSE(download.read(1).empty());
    EXPECT_GE(TestServers::get().killSessionsReading(server, scratch / "large.bin"), 1u);
    try {
        testing::readToEnd(download);
        ADD_FAILURE() << "the whole file arrived from a killed session";
    } catch (const FTPRequestError& error) {
        // The reuse flag shows that the connection qualified for a new attempt and that the
        // delivered data alone ruled it out.
        EXPECT_TRUE(error.connectionWasReused) << error.diagnosticText();
    }
    download.close();
}

TEST(FTPSRequestServer, RunToEndBodiesAreBoundedAt32MiB) {
    const auto server = TestServer::ftpsExplicit;
    const auto configuration = testing::ftpsConfiguration(server);
    testing::ServedScratchFolder scratch("bounded");
    // The limit is inclusive: 33554432 bytes are collected in full, and one byte more is refused.
    scratch.writeFile("limit.bin", std::string(FTPSRequest::maximumBodySize, 'a'));
    scratch.writeFile("over.bin", std::string(FTPSRequest::maximumBodySize + 1, 'b'));

    FTPSRequest limit(configuration, scratch.remotePath(server, "limit.bin"), FTPSRequestMode::download, 0,
                      {});
    EXPECT_EQ(limit.headers().body.size(), FTPSRequest::maximumBodySize);
    limit.close();

    FTPSRequest over(configuration, scratch.remotePath(server, "over.bin"), FTPSRequestMode::download, 0, {});
    try {
        // headers() collects the whole body in memory, which is what the bound is for; read()
        // hands out blocks instead.
        over.headers();
        ADD_FAILURE() << "a body beyond the bound was collected";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.errorCase(), RemoteError::Case::ftpCommandUnsupported);
    }
    over.close();
}

TEST(FTPSRequestServer, RequestsOfOneConnectionRunConcurrentlyOnSeveralThreads) {
    const auto server = TestServer::ftpsExplicit;
    const auto configuration = testing::ftpsConfiguration(server);
    const auto& servers = TestServers::get();
    const std::string folder = servers.remotePath(server, "tree") + "/";
    const std::string file = servers.remotePath(server, "tree/hello.txt");
    const Bytes expected = testing::localFileContents(servers.localPath("tree/hello.txt"));

    std::atomic<int> failures{0};
    std::vector<std::jthread> threads;
    // Each slot's data connections must resume the TLS session of that slot's own control connection; a
    // server that keeps sessions per connection refuses any other. Many short downloads at once show it.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 12; ++round) {
                try {
                    // Two of the six threads list in each round and four download. Thread 0, for
                    // example, lists in rounds 0, 3, 6 and 9, so of the 72 requests 24 are
                    // listings and 48 are downloads.
                    if ((t + round) % 3 != 0) {
                        FTPSRequest request(configuration, file, FTPSRequestMode::download, 0, {});
                        failures += testing::readToEnd(request) == expected ? 0 : 1;
                        request.close();
                    } else {
                        FTPSRequest request(configuration, folder, FTPSRequestMode::listing, 0, {});
                        failures +=
                            text(request.headers().body).find("hello.txt") != std::string::npos ? 0 : 1;
                        request.close();
                    }
                } catch (const std::exception& error) {
                    // Exceptions are caught inside the thread because one that left the thread
                    // function would terminate the whole test program.
                    ADD_FAILURE() << diagnosticText(error);
                    ++failures;
                }
            }
        });
    }
    // Clearing the vector joins the threads, so the counter and the share are examined after the
    // last request has closed.
    threads.clear();
    EXPECT_EQ(failures, 0);
    // At least one connection slot must be back in the share and idle, ready for a later request.
    EXPECT_GE(ftps_share_idle_slot_count(configuration.share->handle()), 1u);
}

} // namespace
} // namespace quillmere
