/*
 * Checks the local test servers themselves: that they answer on loopback, that the served files,
 * keys and certificates match what the accessors report, and that cutting a connection or holding
 * its reads hits just the intended transfer. Raw sockets serve for greetings and cuts, curl and
 * scp child processes for transfers. Socket reads and child waits take a time limit, so a silent
 * server or a stuck client fails a test instead of hanging it.
 */
#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/FileDescriptor.h"
#include "support/ServedFileReadGate.h"
#include "support/TestServers.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. ChildProcess passes it on, so clients run with the
// test's own environment.
extern char** environ;

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first test loops over this list and compares the number of distinct ports with its length,
// so a server added here is covered by both checks.
constexpr TestServer allServers[] = {TestServer::sshd,
                                     TestServer::ftpsExplicit,
                                     TestServer::ftpsImplicit,
                                     TestServer::ftpsIdleTimeout,
                                     TestServer::ftpsMLSD,
                                     TestServer::proftpdExplicit,
                                     TestServer::proftpdImplicit,
                                     TestServer::proftpdLimited,
                                     TestServer::proftpdSFTP,
                                     TestServer::pureftpdExplicit,
                                     TestServer::pureftpdLimited,
                                     TestServer::rclone};

FileDescriptor connectLoopback(std::uint16_t port) {
    // Close-on-exec keeps curl and scp from inheriting the socket; a copy held by a child would
    // keep the connection open after the test closed its own end.
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A failed connect gives an empty descriptor, which the callers detect with valid().
        return FileDescriptor();
    }
    return fd;
}

// The first line the server sends (its greeting), or what came before `limit` passed.
std::string receiveLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    // One deadline covers the whole line and each poll gets only what is left, so a server that
    // sends a byte now and then can't stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
        // Cut down to whole milliseconds, so less than 1 ms left counts as 0 and ends the loop.
        // The check for 0 or less also keeps a negative timeout from poll, which would wait
        // without end.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        // Reading one byte at a time leaves whatever follows the newline in the socket. If the
        // peer closes or an error comes first, the caller gets the part received so far, possibly
        // an empty string.
        char c = 0;
        if (::recv(fd, &c, 1, 0) != 1) {
            break;
        }
        line += c;
    }
    return line;
}

// True when the peer ends the connection (end of stream or reset) within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        // Readable can also mean waiting data, such as the later lines of a greeting, so bytes are
        // read and dropped. Only a recv result of 0 (end of stream) or -1 (an error such as a
        // reset) counts as closed.
        char buffer[4096];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
            return true;
        }
    }
}

// The kernel chose this port during connect. The server sees it as the peer's port, which is how
// killConnectionFrom can tell one connection from another.
std::uint16_t localPortOf(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// A client program run in the background, killed if still running when the object goes.
class ChildProcess {
public:
    // Taken by value because argv needs writable pointers; they point into these strings, which
    // live until the spawn has returned. The null at the end marks where the list stops.
    explicit ChildProcess(std::vector<std::string> arguments) {
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        // All three standard streams go to /dev/null, so a client gets end of file when it reads
        // input and its messages don't reach the test output.
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawnp returns the error number and does not report through errno. A throw here
        // skips the destructor, which is fine since no child was started and the file actions are
        // already released.
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), "posix_spawnp " + arguments[0]);
        }
    }
    ~ChildProcess() {
        // The test for a positive pid matters: wait() sets -1 after collecting the child, and kill
        // with -1 would signal every process this user may signal. Waiting after the kill leaves
        // no zombie behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would hold the same pid, and both destructors would try to kill and collect it.
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit status, or -1 when still running after `limit`.
    int wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Once collected, the number may be given to another process, so it is forgotten
                // before the destructor could signal it.
                pid_ = -1;
                // A client ended by a signal gives 128 plus its number, as in a shell: SIGTERM,
                // 15, gives 143. It can't be mistaken for success, and -1 stays free for a client
                // that is still running.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        // The pid is kept, so the child can be waited for again later or is killed by the
        // destructor.
        return -1;
    }

private:
    pid_t pid_ = -1;
};

// Rebuilds the OpenSSH form of a fingerprint from a "type blob" line: the part after the first
// space is decoded, hashed and encoded again without padding. A 32-byte hash encodes to 44
// characters ending in one '=', so 43 remain.
std::string fingerprintOf(const std::string& keyLine) {
    auto blob = base64Decode(keyLine.substr(keyLine.find(' ') + 1));
    if (!blob) {
        // Returned in place of a fingerprint, so the failed comparison prints the line that could
        // not be decoded.
        return "not Base64: " + keyLine;
    }
    std::string encoded = base64Encode(sha256(*blob));
    while (!encoded.empty() && encoded.back() == '=') {
        encoded.pop_back();
    }
    return "SHA256:" + encoded;
}

TEST(TestServersTest, EveryServerRunsAndAnswersOnLoopback) {
    const auto& servers = TestServers::get();
    EXPECT_EQ(servers.host(), "127.0.0.1");
    std::set<std::uint16_t> ports;
    for (TestServer server : allServers) {
        SCOPED_TRACE(std::string(serverName(server)));
        EXPECT_TRUE(servers.isRunning(server));
        ports.insert(servers.port(server));
        FileDescriptor connection = connectLoopback(servers.port(server));
        ASSERT_TRUE(connection.valid());
        // A server of this kind waits for the client's TLS handshake and sends no plain greeting,
        // so the accepted connection is the whole check.
        if (isImplicitTLSServer(server)) {
            continue; // speaks TLS first
        }
        auto greeting = receiveLine(connection.get(), 10s);
        // Pure-FTPd's greeting has several lines.
        EXPECT_EQ(greeting.substr(0, 3), isSFTPServer(server) ? "SSH" : "220");
    }
    // The set drops duplicates: two servers on one port would make it smaller than the list.
    EXPECT_EQ(ports.size(), std::size(allServers));
}

TEST(TestServersTest, DescribesTheServedDataAndCredentials) {
    const auto& servers = TestServers::get();
    const auto big = servers.bigFile();
    EXPECT_EQ(big.size, 100u * 1024 * 1024);
    // The hash is computed from the file on disk, so the reported one is checked against the real
    // contents.
    EXPECT_EQ(hexString(sha256(bytesOf(readFile(servers.localPath(big.relativePath))))), big.sha256);

    // The same file has two remote names: the FTPS server shows the data directory as its root,
    // while sshd needs the full local path.
    EXPECT_EQ(servers.remotePath(TestServer::ftpsMLSD, "tree/hello.txt"), "/tree/hello.txt");
    EXPECT_EQ(servers.remotePath(TestServer::sshd, "tree/hello.txt"),
              (servers.dataDirectory() / "tree/hello.txt").string());
    EXPECT_EQ(readFile(servers.localPath("/tree/hello.txt")), "Hello, Quillmere!\n");

    std::size_t manyFiles = 0;
    for (const auto& entry : fs::recursive_directory_iterator(servers.localPath(servers.manyFilesFolder()))) {
        // The condition adds 1 or 0, so folders and files of another size don't count, and one
        // truncated file would give 1999.
        manyFiles += entry.is_regular_file() && entry.file_size() == 4096;
    }
    EXPECT_EQ(manyFiles, 2000u);

    for (auto key : {SSHClientKey::ed25519, SSHClientKey::ed25519Encrypted, SSHClientKey::ecdsaPEM,
                     SSHClientKey::ecdsaOpenSSH, SSHClientKey::rsa, SSHClientKey::rsaPEM,
                     SSHClientKey::ed25519Unauthorized}) {
        EXPECT_TRUE(fs::is_regular_file(servers.clientKey(key))) << servers.clientKey(key);
    }
    // The header lines show that each key is really stored in the format its test is meant to
    // cover.
    EXPECT_NE(readFile(servers.clientKey(SSHClientKey::ecdsaPEM)).find("BEGIN EC PRIVATE KEY"),
              std::string::npos);
    EXPECT_NE(readFile(servers.clientKey(SSHClientKey::ed25519Encrypted)).find("BEGIN OPENSSH PRIVATE KEY"),
              std::string::npos);
    EXPECT_FALSE(servers.keyPassphrase().empty());
    EXPECT_FALSE(servers.password().empty());
}

TEST(TestServersTest, HostKeysAndCertificatesMatchWhatTheServersPresent) {
    const auto& servers = TestServers::get();
    const std::string knownHosts = readFile(servers.knownHostsFile());
    for (auto type : {SSHHostKeyType::ed25519, SSHHostKeyType::ecdsa, SSHHostKeyType::rsa}) {
        auto key = servers.hostKey(type);
        // Equal first and last positions mean there is no second space, so all that follows the
        // type is the blob fingerprintOf decodes.
        EXPECT_EQ(key.line.find(' '), key.line.rfind(' ')) << "no comment expected: " << key.line;
        EXPECT_EQ(fingerprintOf(key.line), key.fingerprint);
        EXPECT_NE(key.fingerprintLine.find(key.fingerprint), std::string::npos);
        EXPECT_NE(knownHosts.find(key.line), std::string::npos);
    }
    // Searching backwards from position 0 can match only at the start, so 0 means the line begins
    // with this type.
    EXPECT_EQ(servers.hostKey(SSHHostKeyType::ed25519).line.rfind("ssh-ed25519 ", 0), 0u);

    const auto vsftpdCertificate = servers.certificateDER(TestServer::ftpsExplicit);
    EXPECT_EQ(hexString(sha256(vsftpdCertificate)), servers.text("FTPS_CERT_SHA256"));
    // The explicit and implicit servers present one certificate, while the MLSD server must have
    // another.
    EXPECT_EQ(servers.certificateDER(TestServer::ftpsImplicit), vsftpdCertificate);
    EXPECT_NE(servers.certificateDER(TestServer::ftpsMLSD), vsftpdCertificate);
    // Asking for something a server doesn't have is a logic_error; a value missing from the setup
    // is a runtime_error, as the next test shows.
    EXPECT_THROW(servers.certificatePEM(TestServer::sshd), std::logic_error);

    for (const TestServer server : {TestServer::proftpdSFTP, TestServer::rclone}) {
        const auto key = servers.hostKey(server);
        EXPECT_EQ(fingerprintOf(key.line), key.fingerprint) << serverName(server);
    }
    for (const TestServer server : {TestServer::proftpdExplicit, TestServer::pureftpdExplicit}) {
        SCOPED_TRACE(std::string(serverName(server)));
        const auto certificate = servers.certificateDER(server);
        EXPECT_NE(certificate, vsftpdCertificate);
        EXPECT_EQ(servers.remotePath(server, "tree/hello.txt"), "/tree/hello.txt");
    }
    EXPECT_EQ(servers.certificateDER(TestServer::proftpdImplicit),
              servers.certificateDER(TestServer::proftpdExplicit));
    EXPECT_EQ(servers.clientsPerUser(TestServer::proftpdLimited), 2);
    EXPECT_EQ(servers.clientsPerUser(TestServer::pureftpdLimited), 2);
}

TEST(TestServersTest, MissingValuesFailInsteadOfSkipping) {
    const auto& servers = TestServers::get();
    // The same missing key throws here and gives nullopt from optionalText, so a caller picks the
    // behaviour by the call it makes.
    EXPECT_THROW(servers.text("NO_SUCH_KEY"), std::runtime_error);
    EXPECT_EQ(servers.optionalText("NO_SUCH_KEY"), std::nullopt);
    EXPECT_THROW(TestServers::load("/nonexistent/quillmere-test-servers"), std::runtime_error);
}

TEST(TestServersTest, KillConnectionFromCutsThatConnectionOnly) {
    const auto& servers = TestServers::get();
    for (TestServer server : {TestServer::sshd, TestServer::ftpsExplicit}) {
        SCOPED_TRACE(std::string(serverName(server)));
        FileDescriptor victim = connectLoopback(servers.port(server));
        FileDescriptor bystander = connectLoopback(servers.port(server));
        ASSERT_TRUE(victim.valid() && bystander.valid());
        // A greeting means a session process serves the connection.
        ASSERT_FALSE(receiveLine(victim.get(), 10s).empty());
        ASSERT_FALSE(receiveLine(bystander.get(), 10s).empty());
        // At least one process for each of the two connections; a higher number is allowed, since
        // other sessions may be present.
        EXPECT_GE(servers.sessionProcesses(server).size(), 2u);

        EXPECT_EQ(servers.killConnectionFrom(server, localPortOf(victim.get())), 1u);
        EXPECT_TRUE(closedWithin(victim.get(), 5s));
        // A connection that stays open uses up the whole limit, so this check takes the full 300
        // ms when it passes.
        EXPECT_FALSE(closedWithin(bystander.get(), 300ms)) << "an unrelated connection was cut";
        EXPECT_TRUE(servers.isRunning(server));
        // A new greeting shows that the server still accepts and serves connections, which says
        // more than a running process does.
        FileDescriptor again = connectLoopback(servers.port(server));
        ASSERT_TRUE(again.valid());
        EXPECT_FALSE(receiveLine(again.get(), 10s).empty());
    }
    EXPECT_THROW(servers.killSessions(TestServer::ftpsMLSD), std::logic_error);
}

// A slow download of the big file through a system client; killSessionsReading must cut exactly
// that transfer and leave another connection to the same server alone.
TEST(TestServersTest, KillSessionsReadingCutsOnlyTheTransferOfThatFile) {
    const auto& servers = TestServers::get();
    ServedScratchFolder folder("kill");
    const fs::path local = folder.linkServedFile(servers.bigFile().relativePath, "big.bin");
    // The clients ask for the file by this path below the data directory, while
    // killSessionsReading is given its local path.
    const std::string relative = folder.relativePath() + "/big.bin";

    struct Case {
        TestServer server;
        std::vector<std::string> command;
    };
    // Both clients are slowed to about 2 MB per second. For 100 MiB that means roughly 50 seconds,
    // well beyond the 20 allowed for finding the session, so the transfer can't end by itself
    // before the cut.
    const Case cases[] = {
        {TestServer::ftpsExplicit,
         {"curl", "-sS", "--fail", "--ssl-reqd", "--limit-rate", "2M", "--cacert",
          servers.certificatePEM(TestServer::ftpsExplicit).string(), "-u",
          servers.user() + ":" + servers.password(), "-o", "/dev/null",
          "ftp://127.0.0.1:" + std::to_string(servers.port(TestServer::ftpsExplicit)) + "/" + relative}},
        {TestServer::sshd,
         {"scp",
          "-q",
          "-F",
          "/dev/null",
          "-l",
          "16000",
          "-o",
          "BatchMode=yes",
          "-o",
          "IdentitiesOnly=yes",
          "-o",
          "UserKnownHostsFile=" + servers.knownHostsFile().string(),
          "-o",
          "StrictHostKeyChecking=yes",
          "-i",
          servers.clientKey(SSHClientKey::ed25519).string(),
          "-P",
          std::to_string(servers.port(TestServer::sshd)),
          servers.user() + "@127.0.0.1:" + servers.remotePath(TestServer::sshd, relative),
          "/dev/null"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(serverName(c.server)));
        // The bystander has its greeting but reads no file, so a cut aimed at the server's
        // sessions in general would hit it.
        FileDescriptor bystander = connectLoopback(servers.port(c.server));
        ASSERT_TRUE(bystander.valid());
        ASSERT_FALSE(receiveLine(bystander.get(), 10s).empty());

        ChildProcess client(c.command);
        // The client may not have opened the file yet, so the call gets up to 20 seconds for a
        // reader to appear.
        EXPECT_EQ(servers.killSessionsReading(c.server, local, 20s), 1u);
        int status = client.wait(20s);
        EXPECT_NE(status, 0) << "the transfer was not cut";
        EXPECT_NE(status, -1) << "the client hung after its connection was cut";

        EXPECT_FALSE(closedWithin(bystander.get(), 300ms)) << "an unrelated connection was cut";
        // With no time to wait, the call looks only at the present state and must find no reader
        // left.
        EXPECT_EQ(servers.killSessionsReading(c.server, local, 0ms), 0u);
    }
}

// A transfer whose reads are held past an offset can't end, however fast the machine, until the gate opens:
// it is still there to be cut, or it completes once let through.
TEST(TestServersTest, AReadGateHoldsATransferMidwayUntilItOpens) {
    const auto& servers = TestServers::get();
    ServedScratchFolder folder("gate");
    constexpr std::size_t size = 8 * 1024 * 1024;
    folder.writeFile("gated.bin", std::string(size, 'g'));
    const fs::path served = folder / "gated.bin";
    const fs::path received = folder / "received.bin";
    // The round that lets the transfer through shows that the gate alone does no harm, so a
    // failure in the other round comes from the cut.
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut while held" : "let through");
        fs::remove(received);
        // The gate must stand before the client starts, or reads could pass the first of the 8 MiB
        // unheld. Being declared first, it also outlives the client at the end of each round.
        ServedFileReadGate gate(served, 1024 * 1024);
        ChildProcess client(
            {"scp", "-q", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
             "UserKnownHostsFile=" + servers.knownHostsFile().string(), "-o", "StrictHostKeyChecking=yes",
             "-i", servers.clientKey(SSHClientKey::ed25519).string(), "-P",
             std::to_string(servers.port(TestServer::sshd)),
             servers.user() +
                 "@127.0.0.1:" + servers.remotePath(TestServer::sshd, folder.relativePath() + "/gated.bin"),
             received.string()});
        ASSERT_TRUE(gate.waitUntilHolding(20s)) << "no read past 1 MiB";
        EXPECT_EQ(gate.holding().size(), 1u);
        // Here -1 is the wanted result: the client is still running, and its pid is kept for the
        // longer wait below.
        EXPECT_EQ(client.wait(300ms), -1) << "the transfer ended while its reads were held";
        if (cut) {
            // No waiting time is needed, because waitUntilHolding has already shown that a session
            // is reading the file.
            EXPECT_EQ(servers.killSessionsReading(TestServer::sshd, served, 0ms), 1u);
        }
        // Opened only after the cut, so the session is ended while its read is still held.
        gate.open();
        const int status = client.wait(30s);
        EXPECT_NE(status, -1) << "the client hung";
        if (cut) {
            EXPECT_NE(status, 0) << "the transfer was not cut";
        } else {
            EXPECT_EQ(status, 0);
            // Exit status 0 together with all 8388608 bytes shows that holding the reads lost
            // nothing.
            EXPECT_EQ(fs::file_size(received), size);
        }
    }
}

TEST(TestServersTest, ScratchFolderIsServedAndRemoved) {
    const auto& servers = TestServers::get();
    // Declared outside the block, so the path can still be checked after the folder object is
    // gone.
    fs::path local;
    {
        ServedScratchFolder folder("accessor");
        local = folder.localPath();
        folder.writeFile("inner/file.txt", "scratch contents\n");
        EXPECT_EQ(folder.remotePath(TestServer::ftpsMLSD, "inner/file.txt"),
                  "/" + folder.relativePath() + "/inner/file.txt");

        // curl writes its copy into the scratch folder too, so the removal must also take a file
        // that the folder object did not create.
        ChildProcess client({"curl", "-sS", "--fail", "--ssl-reqd", "--cacert",
                             servers.certificatePEM(TestServer::ftpsMLSD).string(), "-u",
                             servers.user() + ":" + servers.password(), "-o", (local / "copy.txt").string(),
                             "ftp://127.0.0.1:" + std::to_string(servers.port(TestServer::ftpsMLSD)) +
                                 folder.remotePath(TestServer::ftpsMLSD, "inner/file.txt")});
        ASSERT_EQ(client.wait(30s), 0) << "the server could not read the scratch file";
        EXPECT_EQ(readFile(local / "copy.txt"), "scratch contents\n");
    }
    // The end of the block has destroyed first the client and then the folder, whose destructor
    // must remove the directory with everything in it.
    EXPECT_FALSE(fs::exists(local));
}

} // namespace
} // namespace quillmere::testing
