/*
 * Runs SFTPConnection against the sshd that TestServers provides, covering host key approval,
 * logins, directory and file reads, lost and aborted sessions, and planted SSH configuration.
 * Every test gets a fresh fixture and so a log of its own, while the servers are shared. The usual
 * path is a profile and a credential handed to open(), which puts in the recording log; the test
 * then uses the returned session and compares the log with what it saw. Expected failures go
 * through remoteError(), which turns the exception into a value that can be checked.
 */
#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereSFTP/DeadlineService.h"
#include "QuillmereSFTP/SFTPConnection.h"
#include "SFTPTestSupport.h"
#include "support/TemporaryDirectory.h"
#include "support/TestServers.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t pieceSize = 64 * 1024;
// A window is 32 pieces: 2 MiB / 64 KiB.
constexpr std::uint64_t windowSize = 2 * 1024 * 1024;

class SFTPServer : public ::testing::Test {
protected:
    const TestServers& servers = TestServers::get();
    std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();

    // Starts from the valid test profile and replaces what points at a server. Without a key the
    // profile stands for a first connection, which has no saved host key to compare with.
    ConnectionProfile profile(std::optional<std::string> trustedHostKey) const {
        auto profile = testProfile();
        profile.host = servers.host();
        profile.port = servers.port(TestServer::sshd);
        profile.username = servers.user();
        profile.trustedHostKey = std::move(trustedHostKey);
        return profile;
    }

    // Carries the exact line of the server's Ed25519 key, so a test that uses it gets past the
    // host key check and meets the behaviour it is about.
    ConnectionProfile trustedProfile() const {
        return profile(servers.hostKey(SSHHostKeyType::ed25519).line);
    }

    ConnectionCredential keyCredential(SSHClientKey key,
                                       std::optional<std::string> passphrase = std::nullopt) const {
        return ConnectionCredential::privateKey(bytesOf(readFile(servers.clientKey(key))),
                                                std::move(passphrase));
    }

    std::shared_ptr<RemoteSession> open(const ConnectionProfile& profile,
                                        const ConnectionCredential& credential,
                                        SFTPConnection::Settings settings = {}) {
        // The settings are a copy, so setting the log leaves the caller's object alone. It
        // replaces a sink the caller may have set, because logged() and the tests read this one.
        settings.log = log;
        return SFTPConnection::open(profile, credential, {}, settings);
    }

    // Runs the function and returns the RemoteError it throws; other exceptions pass through and
    // fail the test. Without an exception it records a failure and returns a stand-by error, since
    // a function with a return value cannot use the fatal FAIL(). The case of that error differs
    // from those the tests expect, so their own checks fail too.
    template <class Function>
    RemoteError remoteError(Function&& function) {
        try {
            function();
        } catch (const RemoteError& error) {
            return error;
        }
        ADD_FAILURE() << "no RemoteError";
        return RemoteError::resumeUnsupported();
    }

    bool logged(std::string_view text) const { return !log->matching(text).empty(); }
};

// Counts the entries of /proc/self/fd. The descriptor the iterator itself opens is included every
// time, so it cancels out when two counts are compared.
std::size_t openDescriptorCount() {
    return std::size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                     std::filesystem::directory_iterator()));
}

// Reads a file as the download engine does: windows of 2 MiB, all 64 KiB pieces of a window in flight at
// once, short pieces completed by asking again for the rest.
std::string sha256OfRemoteFile(RemoteReadableFile& file, std::uint64_t size) {
    SHA256Hasher hasher;
    for (std::uint64_t window = 0; window < size; window += windowSize) {
        const std::uint64_t windowEnd = std::min(size, window + windowSize);
        std::vector<std::pair<std::uint64_t, std::future<Bytes>>> pieces;
        for (std::uint64_t offset = window; offset < windowEnd; offset += pieceSize) {
            // The last piece is cut at the end of the window. For a file of 2 MiB + 100000 bytes,
            // the second window has one piece of 65536 bytes and one of 34464.
            const auto length = std::uint32_t(std::min<std::uint64_t>(pieceSize, windowEnd - offset));
            pieces.emplace_back(offset, file.read(offset, length));
        }
        // Replies may arrive in any order, but the futures are taken in order of offset, which is
        // the order the hasher needs.
        for (auto& [offset, future] : pieces) {
            const auto pieceEnd = std::min<std::uint64_t>(offset + pieceSize, windowEnd);
            Bytes piece = future.get();
            // If a read of 64 KiB at offset 0 brings 32 KiB, the next request is for 32768 bytes
            // at offset 32768. An empty reply means the end of the file; without the exception the
            // loop would ask for the same rest forever.
            while (offset + piece.size() < pieceEnd) {
                const auto more =
                    file.read(offset + piece.size(), std::uint32_t(pieceEnd - offset - piece.size())).get();
                if (more.empty()) {
                    throw std::runtime_error("the file ended early");
                }
                piece.insert(piece.end(), more.begin(), more.end());
            }
            hasher.update(piece.data(), piece.size());
        }
    }
    return hexString(hasher.finish());
}

TEST_F(SFTPServer, TheFirstConnectionAsksTheUserToApproveTheServersKey) {
    const auto expected = servers.hostKey(SSHHostKeyType::ed25519);
    const auto error =
        remoteError([&] { open(profile(std::nullopt), ConnectionCredential::password(servers.password())); });
    // Fatal, because the payload pointer is used without a check below and belongs to this case.
    ASSERT_EQ(error.errorCase(), RemoteError::Case::hostKeyApproval);
    const auto* approval = error.hostKeyApprovalPayload();
    EXPECT_EQ(approval->key, expected.line);
    EXPECT_EQ(approval->fingerprint, expected.fingerprint);
    EXPECT_FALSE(approval->changed);
    EXPECT_TRUE(logged(" SSH host identity requires approval changed=false"));
    // The key question comes before the login, so no authentication may have been logged.
    EXPECT_FALSE(logged("SSH authenticated"));
}

TEST_F(SFTPServer, AnyOtherSavedKeyCountsAsAChangedKey) {
    const auto actual = servers.hostKey(SSHHostKeyType::ed25519);
    // The saved line is compared as exact text: a different key type, a trailing space and an
    // added comment each count as a change, and the error carries the server's actual line.
    for (const auto& saved :
         {servers.hostKey(SSHHostKeyType::ecdsa).line, actual.line + " ", actual.line + " comment"}) {
        const auto error =
            remoteError([&] { open(profile(saved), ConnectionCredential::password(servers.password())); });
        ASSERT_EQ(error.errorCase(), RemoteError::Case::hostKeyApproval) << saved;
        EXPECT_EQ(error.hostKeyApprovalPayload()->key, actual.line);
        EXPECT_TRUE(error.hostKeyApprovalPayload()->changed);
    }
}

TEST_F(SFTPServer, APasswordLoginWithTheApprovedKeyOpensAWorkingSession) {
    DeadlineService::shared(); // its descriptors live as long as the process
    const auto descriptorsBefore = openDescriptorCount();
    {
        // The session and the file live inside this block, so both are destroyed before the
        // descriptors are counted again.
        auto session = open(trustedProfile(), ConnectionCredential::password(servers.password()));
        EXPECT_EQ(session->canonicalPath("."), servers.remoteRoot(TestServer::sshd));

        const auto entries = session->listDirectory(servers.remotePath(TestServer::sshd, "tree"));
        const auto hello = std::find_if(entries.begin(), entries.end(),
                                        [](const RemoteEntry& entry) { return entry.name == "hello.txt"; });
        ASSERT_NE(hello, entries.end());
        EXPECT_EQ(hello->kind, RemoteEntryKind::file);
        EXPECT_EQ(hello->byteCount, 18u);
        EXPECT_EQ(hello->modificationDate, Date::fromUnixSeconds(1704164645)); // 2024-01-02 03:04:05 UTC

        auto file = session->openFile(hello->path);
        // Asking for 1000 bytes of an 18-byte file gives a short read with the 18 bytes, not an
        // error.
        EXPECT_EQ(stringOf(file->read(0, 1000).get()), "Hello, Quillmere!\n");
        EXPECT_EQ(file->attributes().byteCount, 18u);
        file->close();
        session->close();
    }
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);

    // One attempt, in order, under one identifier.
    const auto messages = log->messages();
    // The identifier is the first word of the first message; the prefix keeps the space after it,
    // so the expected texts start right behind it.
    const std::string prefix = messages.front().substr(0, messages.front().find(' ') + 1);
    const std::vector<std::string> expected{
        "Connection attempt; ",
        "Stage started: prepare authentication",
        "Stage started: DNS/TCP connect",
        "TCP connected remote=127.0.0.1:" + std::to_string(servers.port(TestServer::sshd)),
        "Stage started: SSH negotiation/authentication",
        "SSH host identity matched saved key",
        "SSH authenticated",
        "Stage started: open SFTP subsystem",
        "Stage started: ready",
        "SFTP connected in ",
    };
    // Fatal, since the loop indexes the messages by the expected lines. More lines may follow,
    // because closing the session logs too; those need only carry the same prefix.
    ASSERT_GE(messages.size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        // rfind with position 0 can match only at the start, so this tests for a prefix. It leaves
        // room for a varying rest, such as the time after "SFTP connected in ".
        EXPECT_EQ(messages[index].rfind(prefix + expected[index], 0), 0u) << messages[index];
    }
    for (const auto& message : messages) {
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    }
    EXPECT_TRUE(logged(" Socket closed after cancellation/close"));
}

TEST_F(SFTPServer, SupportedKeysLogIn) {
    struct Case {
        SSHClientKey key;
        std::optional<std::string> passphrase;
    };
    for (const auto& [key, passphrase] :
         std::vector<Case>{{SSHClientKey::ed25519, std::nullopt},
                           {SSHClientKey::ed25519Encrypted, servers.keyPassphrase()},
                           {SSHClientKey::ecdsaPEM, std::nullopt}}) {
        auto session = open(trustedProfile(), keyCredential(key, passphrase));
        // A request after the login shows that the session works, not just that the key was
        // accepted.
        EXPECT_EQ(session->canonicalPath("."), servers.remoteRoot(TestServer::sshd)) << int(key);
        session->close();
    }
}

TEST_F(SFTPServer, UnsupportedOrLockedKeysAreRefusedBeforeAnyConnection) {
    struct Case {
        const char* name;
        SSHClientKey key;
        std::optional<std::string> passphrase;
    };
    // The ECDSA key is refused here for its OpenSSH format; the test above logs in with an ECDSA
    // key in PEM. RSA is refused in both formats.
    const std::vector<Case> cases{
        {"encrypted Ed25519 without its passphrase", SSHClientKey::ed25519Encrypted, std::nullopt},
        {"encrypted Ed25519 with a wrong passphrase", SSHClientKey::ed25519Encrypted, "not the passphrase"},
        {"ECDSA in the OpenSSH format", SSHClientKey::ecdsaOpenSSH, std::nullopt},
        {"RSA in the OpenSSH format", SSHClientKey::rsa, std::nullopt},
        {"RSA in PEM", SSHClientKey::rsaPEM, std::nullopt},
    };
    for (const auto& testCase : cases) {
        // A fresh log for each case, so that a connection stage logged by one is not counted
        // against the next.
        log = std::make_shared<RecordingLogSink>();
        const auto error =
            remoteError([&] { open(trustedProfile(), keyCredential(testCase.key, testCase.passphrase)); });
        EXPECT_EQ(error.errorCase(), RemoteError::Case::invalidPrivateKey) << testCase.name;
        // The missing TCP stage shows that the key was read and refused before any contact with
        // the server.
        EXPECT_FALSE(logged("Stage started: DNS/TCP connect")) << testCase.name;
    }
}

TEST_F(SFTPServer, RejectedCredentialsFailAsAuthenticationFailed) {
    for (const auto& credential : {ConnectionCredential::password("not the password"),
                                   keyCredential(SSHClientKey::ed25519Unauthorized)}) {
        // The host key is trusted, so the refusal comes from the credential: a wrong password,
        // then a readable key the server does not accept.
        const auto error = remoteError([&] { open(trustedProfile(), credential); });
        EXPECT_EQ(error.errorCase(), RemoteError::Case::authenticationFailed);
    }
    EXPECT_TRUE(logged(" raw=SSHClientError.allAuthenticationOptionsFailed"));
}

TEST_F(SFTPServer, AFolderOpenedAsAFileIsNotAFileRatherThanALostConnection) {
    // The server opens a folder for reading; only its type tells the download it is no file to copy.
    auto session = open(trustedProfile(), ConnectionCredential::password(servers.password()));
    auto folder = session->openFile(servers.remotePath(TestServer::sshd, "tree/nested"));
    try {
        folder->attributes();
        ADD_FAILURE() << "a folder's attributes read as a file's";
    } catch (const RemoteError& error) {
        // Had the folder been reported as a disconnection, the download would take it for a lost
        // connection. The read of hello.txt below shows that the same session is still usable.
        EXPECT_EQ(error.errorCase(), RemoteError::Case::unsupportedFile);
    }
    folder->close();
    auto file = session->openFile(servers.remotePath(TestServer::sshd, "tree/hello.txt"));
    EXPECT_EQ(file->attributes().byteCount, 18u) << "the session goes on";
    file->close();
    session->close();
}

TEST_F(SFTPServer, TheBigFileReadInConcurrentWindowsHasTheSourcesDigest) {
    const auto big = servers.bigFile();
    auto session = open(trustedProfile(), ConnectionCredential::password(servers.password()));
    auto file = session->openFile(servers.remotePath(TestServer::sshd, big.relativePath));
    EXPECT_EQ(file->attributes().byteCount, big.size);
    EXPECT_EQ(sha256OfRemoteFile(*file, big.size), big.sha256);
    file->close();
    session->close();
}

TEST_F(SFTPServer, AServerSessionThatDiesFailsTheReadsAndIsLoggedAsALoss) {
    // A name of its own for the big file, so that cutting the sessions that read it cuts no other test's.
    const auto big = servers.bigFile();
    ServedScratchFolder scratch("sftp-cut");
    // Keeps what linkServedFile returns, which killSessionsReading() below needs to find the
    // sessions that read this name.
    const auto served = scratch.linkServedFile(big.relativePath, "big.bin");
    auto session = open(trustedProfile(), ConnectionCredential::password(servers.password()));
    auto file = session->openFile(scratch.remotePath(TestServer::sshd, "big.bin"));
    std::atomic<bool> stop{false};
    auto reader = std::async(std::launch::async, [&] {
        try {
            // The offset wraps at the file's size, so reads go on until one fails or the flag is
            // set. In a file of 10 MiB it is back at 0 after 160 reads.
            for (std::uint64_t offset = 0; !stop; offset = (offset + pieceSize) % big.size) {
                file->read(offset, pieceSize).get();
            }
        } catch (const RemoteError& error) {
            return std::optional(error.errorCase());
        }
        return std::optional<RemoteError::Case>();
    });
    EXPECT_GE(servers.killSessionsReading(TestServer::sshd, served), 1u);
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    stop = true;
    // The reader returns no case when the flag ended its loop, so this comparison also fails if
    // the reads survived the cut.
    EXPECT_EQ(reader.get(), RemoteError::Case::disconnected);
    // A loss is the server's failure, not a cancellation.
    const auto readFailures = log->matching(" operation=read path=");
    // Fatal, because front() needs at least one record.
    ASSERT_FALSE(readFailures.empty());
    EXPECT_EQ(readFailures.front().level, LogLevel::error);
    EXPECT_NE(readFailures.front().message.find(" raw=SFTPError.connectionClosed"), std::string::npos);
    // The reads fail before the connection's end closes the socket and writes the line.
    EXPECT_TRUE(log->waitForMatching("Socket closed by peer during ready", 10s));
    const auto closed = log->matching("Socket closed by peer during ready");
    // The loss of one connection is one line, however many reads it failed.
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].level, LogLevel::warning);
    session->close();
}

// What a pause does to a download: its session is aborted with a window of reads in flight, each of which
// then fails with the closed channel. That is a cancellation, logged at DEBUG; nothing reaches ERROR.
TEST_F(SFTPServer, ReadsInFlightWhenTheSessionIsAbortedAreLoggedAsCancellations) {
    const auto big = servers.bigFile();
    auto session = open(trustedProfile(), ConnectionCredential::password(servers.password()));
    auto file = session->openFile(servers.remotePath(TestServer::sshd, big.relativePath));
    // 32 windows of 2 MiB are 64 MiB, so at most 1024 reads are queued. The loop below asks only
    // for whole pieces and leaves out a shorter rest at the end of the file.
    constexpr std::uint64_t window = 32 * windowSize;
    std::vector<std::future<Bytes>> reads;
    for (std::uint64_t offset = 0; offset + pieceSize <= std::min<std::uint64_t>(big.size, window);
         offset += pieceSize) {
        reads.push_back(file->read(offset, pieceSize));
    }
    session->abort();
    // Some reads may be answered before the abort takes effect, so the failures are counted and
    // not every read is required to fail.
    std::size_t failed = 0;
    for (auto& read : reads) {
        try {
            read.get();
        } catch (const RemoteError& error) {
            EXPECT_EQ(error.errorCase(), RemoteError::Case::disconnected);
            ++failed;
        }
    }
    // With no failed read the checks below would pass without having tested anything.
    ASSERT_GT(failed, 0u) << "every read was answered before the abort";
    const auto readFailures = log->matching(" operation=read path=");
    // Each failed read must leave exactly one record, neither lost nor doubled.
    EXPECT_EQ(readFailures.size(), failed);
    for (const auto& failure : readFailures) {
        EXPECT_EQ(failure.level, LogLevel::debug) << failure.message;
    }
    // Covers the whole log, not just the reads: the abort must not show up as a warning from the
    // connection either. The comparison relies on the levels being ordered by severity.
    for (const auto& record : log->records()) {
        EXPECT_LT(record.level, LogLevel::warning) << record.message;
    }
    file->close();
    session->close();
}

// libssh reads the user's files from the home folder of the password database, so the planted files go
// into a private mount namespace of a child process, over the real home and the system configuration.
TEST_F(SFTPServer, PlantedSSHConfigurationAndKnownHostsChangeNothing) {
    TemporaryDirectory home;
    std::filesystem::create_directories(home / ".ssh");
    // Applied, the wrong user, port and host would each lead the connection away from the test
    // server, so a successful listing shows that these settings had no effect.
    const std::string hostile =
        "Host *\n  User nobody\n  Port 1\n  HostName 10.255.255.1\n"
        "  Ciphers 3des-cbc\n  HostKeyAlgorithms ssh-rsa\n  StrictHostKeyChecking yes\n";
    writeFileAtomically(home / ".ssh" / "config", hostile);
    writeFileAtomically(home / "ssh_config", hostile);
    const std::string wrongKey = servers.hostKey(SSHHostKeyType::rsa).line;
    // Lists the wrong key under both spellings known_hosts uses, the bare address and
    // "[address]:port" for a port other than 22, so a lookup by either would find a mismatch.
    writeFileAtomically(home / ".ssh" / "known_hosts", "127.0.0.1 " + wrongKey + "\n[127.0.0.1]:" +
                                                           std::to_string(servers.port(TestServer::sshd)) +
                                                           " " + wrongKey + "\n");
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    const std::string userHome = user->pw_dir;
    const auto profile = trustedProfile();
    const auto password = servers.password();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports by exit status alone, as a test failure recorded in it would not reach
        // the parent. The status stays 10 until the mounts are in place and 11 until a listing has
        // arrived, so an exception swallowed below while connecting or listing leaves 11. _exit
        // ends the child without running the test program's exit handlers.
        int status = 10;
        // The mounts are made private first, since otherwise the bind mounts could propagate out
        // of the new namespace. Creating it needs privileges; without them the status stays 10.
        // The system configuration is covered only where it exists, because a bind mount needs an
        // existing target.
        if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount(home.path().c_str(), userHome.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
            (!std::filesystem::exists("/etc/ssh/ssh_config") ||
             ::mount((home / "ssh_config").c_str(), "/etc/ssh/ssh_config", nullptr, MS_BIND, nullptr) == 0)) {
            status = 11;
            try {
                // fork copies only the calling thread, so the child uses a deadline service made
                // after the fork and does not depend on threads left behind in the parent.
                // Declared first, it outlives the session.
                DeadlineService deadlines;
                SFTPConnection::Settings settings;
                settings.deadlines = &deadlines;
                settings.log = std::make_shared<RecordingLogSink>();
                auto session =
                    SFTPConnection::open(profile, ConnectionCredential::password(password), {}, settings);
                status = session->listDirectory(".").empty() ? 12 : 0;
                session->close();
            } catch (...) {
            }
        }
        ::_exit(status);
    }
    int status = 0;
    // Polls for up to 30 seconds, 300 times 100 ms, so a hanging child cannot block the test run.
    // The loop also ends when waitpid has collected the child and filled in the status.
    for (int waited = 0; waited < 300 && ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
        std::this_thread::sleep_for(100ms);
    }
    // If the loop has already collected the child, this call returns -1, not 0, and leaves the
    // status as it was. A 0 means the child is still running; it is then killed and collected so
    // that no zombie remains.
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the connecting child did not finish";
    }
    // A child ended by a signal has no exit status to read, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: no private mount namespace, 11: connection failed, 12: empty listing";
}

} // namespace
} // namespace quillmere::testing
