#pragma once

#include "QuillmereCore/Bytes.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quillmere::testing {

// The loopback servers started by tests/servers (CTest fixtures "sshd", "ftps", "proftpd", "pureftpd" and
// "rclone", or scripts/servers.sh). Every one listens on 127.0.0.1 and serves the same data folder read-only.
enum class TestServer {
    sshd,            // OpenSSH, password and key logins, SFTP starting in the data folder
    ftpsExplicit,    // vsftpd, AUTH TLS on the control port
    ftpsImplicit,    // vsftpd, TLS from the first byte
    ftpsIdleTimeout, // vsftpd, explicit TLS, drops a control connection idle for idleSessionTimeout()
    ftpsMLSD,        // a server that answers MLSD and MLST, explicit TLS, the data folder is "/"
    // ProFTPD (fixture "proftpd"), the data folder is "/": FTPS through mod_tls requiring TLS and the data
    // connection's session reuse, and SFTP through mod_sftp.
    proftpdExplicit,
    proftpdImplicit,
    proftpdLimited, // explicit TLS, at most clientsPerUser(proftpdLimited) sessions per user
    proftpdSFTP,
    // Pure-FTPd (fixture "pureftpd") with `-A -E -Y 2`, explicit TLS, the data folder is "/".
    pureftpdExplicit,
    pureftpdLimited, // at most clientsPerUser(pureftpdLimited) sessions per user
    // `rclone serve sftp` (fixture "rclone"), the data folder is "/": one process serves every connection
    // and reads each file as a stream.
    rclone,
};

std::string_view serverName(TestServer server);
// Whether the server speaks SFTP; every other one speaks FTPS.
bool isSFTPServer(TestServer server);
// Whether the server's FTPS starts with TLS from the first byte.
bool isImplicitTLSServer(TestServer server);

enum class SSHHostKeyType { ed25519, ecdsa, rsa };

// Client keys of the test user. The first four are authorized on the server.
enum class SSHClientKey {
    ed25519,             // OpenSSH format, no passphrase
    ed25519Encrypted,    // OpenSSH format, encrypted with keyPassphrase()
    ecdsaPEM,            // P-256, "BEGIN EC PRIVATE KEY"
    ecdsaOpenSSH,        // the same key in the OpenSSH format
    rsa,                 // OpenSSH format (authorized)
    rsaPEM,              // the same key, "BEGIN RSA PRIVATE KEY"
    ed25519Unauthorized, // not in authorized_keys
};

struct SSHHostKey {
    std::string line;            // "ssh-ed25519 AAAA…": algorithm and Base64 key, no comment
    std::string fingerprint;     // "SHA256:…" as `ssh-keygen -lf` prints it
    std::string fingerprintLine; // the whole `ssh-keygen -lf` line
};

struct ServedFile {
    std::string relativePath; // below the data folder, e.g. "big/random-100MiB.bin"
    std::uint64_t size = 0;
    std::string sha256; // lower-case hex
};

// What the fixtures wrote to servers.json, with the helpers server tests need. Every accessor
// throws std::runtime_error when the value is missing (that server was not started), so a test
// that needs a server fails rather than skips.
class TestServers {
public:
    // The running servers: $QUILLMERE_TEST_SERVERS (a state folder or its servers.json) when set,
    // else the state folder of the build folder these tests were built in.
    static const TestServers& get();
    static TestServers load(const std::filesystem::path& stateFolderOrFile);
    static std::filesystem::path defaultStateFolder();

    const std::string& host() const { return text("HOST"); }
    std::uint16_t port(TestServer server) const;
    const std::string& user() const { return text("USER"); }
    // The login a test uses on the server: the test user's, except on Pure-FTPd's limited instance, which
    // counts the sessions of a login of its own (Pure-FTPd counts a user's sessions across every instance on
    // the machine), with the same password.
    const std::string& user(TestServer server) const;
    const std::string& password() const { return text("PASSWORD"); }

    // --- served data
    std::filesystem::path dataDirectory() const;
    std::filesystem::path localPath(std::string_view relative) const;
    // The data folder as the server names it: an absolute path on sshd and vsftpd (which start
    // in it), "/" on the MLSD server.
    std::string remoteRoot(TestServer server) const;
    std::string remotePath(TestServer server, std::string_view relative) const;
    ServedFile bigFile() const;                  // 100 MiB of pseudo-random bytes
    std::optional<ServedFile> benchFile() const; // 1 GiB, only after `scripts/servers.sh bench-data`
    std::string manyFilesFolder() const { return text("DATA_MANY_DIR"); } // 2,000 files of 4 KiB
    // 20,000 files of 4 KiB, only after `scripts/servers.sh bench-data`.
    std::optional<std::string> benchManyFilesFolder() const { return optionalText("DATA_BENCH_MANY_DIR"); }

    // --- SSH
    SSHHostKey hostKey(SSHHostKeyType type) const;
    std::filesystem::path clientKey(SSHClientKey key) const;
    const std::string& keyPassphrase() const { return text("KEY_PASSPHRASE"); }
    std::filesystem::path knownHostsFile() const { return text("SSHD_KNOWN_HOSTS"); }
    // The host key an SFTP server shows first: sshd's Ed25519 key, mod_sftp's and rclone's one key.
    SSHHostKey hostKey(TestServer server) const;
    // How many sessions the server lets one user hold at once (the limited servers).
    int clientsPerUser(TestServer server) const;

    // --- TLS (every FTPS server has a self-signed certificate for 127.0.0.1; the three vsftpd
    // instances share one, the MLSD server, ProFTPD and Pure-FTPd have one each)
    std::filesystem::path certificatePEM(TestServer server) const;
    Bytes certificateDER(TestServer server) const;
    std::chrono::seconds idleSessionTimeout() const;

    // --- processes (need root, as the tests have in CI)
    pid_t serverProcess(TestServer server) const;
    bool isRunning(TestServer server) const;
    // Processes serving a connection to the server now (sshd, vsftpd; the MLSD server and rclone run every
    // session inside their one process: none).
    std::vector<pid_t> sessionProcesses(TestServer server) const;
    // Cuts every connection of the server (SIGKILL to its session processes) and returns how many
    // connections were cut. Tests running at the same time against that server lose theirs too:
    // prefer killSessionsReading or killConnectionFrom.
    std::size_t killSessions(TestServer server) const;
    // Cuts the one connection whose client side is 127.0.0.1:clientPort. Returns how many were cut.
    std::size_t killConnectionFrom(TestServer server, std::uint16_t clientPort) const;
    // Cuts every connection to the server that the process `client` on this machine holds (a test's own,
    // with ::getpid()). Returns how many were cut.
    std::size_t killConnectionsOf(TestServer server, pid_t client) const;
    // Cuts the connections whose session process has `localFile` open by that path (a transfer of
    // it in progress), waiting up to `wait` for one to appear. Returns how many were cut. Tests in
    // parallel may read the shared data files: give the transfer a path of its own with
    // ServedScratchFolder::linkServedFile. rclone serves every connection in its one process, which tells
    // no connection's files from another's: there, while it has the file open, the connections this
    // process and its children opened to it are cut (their sockets shut down inside the server), and those
    // of tests in other processes live on.
    std::size_t killSessionsReading(TestServer server, const std::filesystem::path& localFile,
                                    std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

    // Any value by its key in servers.json (see tests/servers/README.md).
    const std::string& text(std::string_view key) const;
    std::optional<std::string> optionalText(std::string_view key) const;

private:
    explicit TestServers(std::map<std::string, std::string, std::less<>> values);
    std::string prefix(TestServer server) const;
    struct Connection {
        std::uint16_t clientPort = 0;
        std::vector<pid_t> processes; // serving it alone, with their descendants
        // Where one process serves every connection: that process and its descriptor of this connection.
        pid_t sharedProcess = 0;
        int sharedDescriptor = -1;
    };
    std::vector<Connection> connections(TestServer server) const;
    std::size_t killConnections(TestServer server,
                                const std::function<bool(const Connection&)>& chosen) const;

    std::map<std::string, std::string, std::less<>> values_;
};

// A login of its own on ProFTPD (its AuthUserFile, shared by its instances) or on a Pure-FTPd instance (that
// instance's password database), for a test that changes what the server accepts: the test user's uid, the
// data folder as its root, a name nobody else uses. Removed when the object goes. Every session that logged
// in goes on as it was; the server reads the change at the next login.
class ServerLogin {
public:
    ServerLogin(TestServer server, std::string password);
    ~ServerLogin();
    ServerLogin(const ServerLogin&) = delete;
    ServerLogin& operator=(const ServerLogin&) = delete;

    const std::string& user() const { return user_; }
    void changePassword(const std::string& password);

private:
    void write(const std::optional<std::string>& password) const;

    TestServer server_;
    std::string user_;
};

// A folder of its own under the served data's scratch/, for a test that changes files on the
// server (grows, replaces, removes them). Everything in it is readable by the servers; it is removed
// with its contents when the object goes.
class ServedScratchFolder {
public:
    explicit ServedScratchFolder(std::string_view name = "test");
    ~ServedScratchFolder();
    ServedScratchFolder(const ServedScratchFolder&) = delete;
    ServedScratchFolder& operator=(const ServedScratchFolder&) = delete;

    const std::filesystem::path& localPath() const { return localPath_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return localPath_ / child; }
    // Below the data folder, e.g. "scratch/test-1a2b3c".
    const std::string& relativePath() const { return relativePath_; }
    std::string remotePath(TestServer server, std::string_view child = "") const;
    // A new name (a hard link, no copy) in this folder for a file of the served data; returns its
    // local path.
    std::filesystem::path linkServedFile(std::string_view relativeSource,
                                         const std::filesystem::path& child) const;
    // Writes a file (parents made as needed) readable by the servers.
    void writeFile(const std::filesystem::path& child, std::string_view contents) const;
    // Ordinary items ("plain.txt", "docs/inside.txt") beside names an FTP listing cannot carry: a byte FF, a
    // Latin-1 letter, a line feed and a carriage return.
    void writeNamesBesideOddOnes() const;

private:
    std::filesystem::path localPath_;
    std::string relativePath_;
};

} // namespace quillmere::testing
