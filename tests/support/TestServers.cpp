/*
 * Tells tests how to reach servers that are already running, and cuts those servers' sessions on
 * demand. The settings come from a JSON file as text, are looked up under keys made from a
 * server's prefix, and are parsed when asked for. To cut a session, the kernel's TCP tables are
 * matched with the descriptors of processes by socket inode, which leads from a connection to
 * whoever serves it. Two further classes add temporary logins and folders to the servers and take
 * them away in their destructors.
 */
#include "support/TestServers.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereCore/Json.h"
#include "QuillmereCore/UUID.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <pwd.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quillmere::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* stateVariable = "QUILLMERE_TEST_SERVERS";
constexpr auto killWaitLimit = 5s;
constexpr auto pollInterval = 20ms;

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error("test servers: " + message);
}

// The whole text must be the number: "22x", " 22" and an empty text fail, and so does a value
// outside Integer's range, such as 70000 for a port.
template <typename Integer>
Integer parseInteger(std::string_view text, std::string_view what) {
    Integer value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        fail("'" + std::string(text) + "' is not a number (" + std::string(what) + ")");
    }
    return value;
}

// --- /proc ------------------------------------------------------------------------------------

std::vector<pid_t> allProcesses() {
    // A snapshot: a process may end before the caller gets to it, so processStatus and
    // openDescriptors answer with nothing for a missing one instead of failing.
    std::vector<pid_t> pids;
    struct CloseDirectory {
        void operator()(DIR* directory) const { closedir(directory); }
    };
    std::unique_ptr<DIR, CloseDirectory> proc(opendir("/proc"));
    if (!proc) {
        fail("cannot read /proc");
    }
    while (const dirent* entry = readdir(proc.get())) {
        std::string_view name = entry->d_name;
        if (!name.empty() &&
            std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            pids.push_back(parseInteger<pid_t>(name, "pid"));
        }
    }
    return pids;
}

struct ProcessStatus {
    char state = '?';
    pid_t parent = 0;
};

std::optional<ProcessStatus> processStatus(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    // The command name may hold spaces and parentheses: the fields follow the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // For "42 (a) b) S 7 ..." the text after the last parenthesis is " S 7 ...", which gives state
    // S and parent 7.
    std::istringstream fields(line.substr(close + 1));
    ProcessStatus status;
    fields >> status.state >> status.parent;
    return status;
}

// A zombie counts as gone: it still accepts signal 0 until its parent collects it, but it runs no
// code and holds no descriptors. A refusal other than ESRCH means that the process exists.
bool isGone(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return errno == ESRCH;
    }
    auto status = processStatus(pid);
    return !status || status->state == 'Z' || status->state == 'X';
}

// What each descriptor of a process refers to ("socket:[123]", a path, …), by descriptor.
std::map<int, std::string> openDescriptors(pid_t pid) {
    std::map<int, std::string> targets;
    std::error_code error;
    fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
    // The process has ended or may not be inspected; both look like a process with nothing open.
    if (error) {
        return targets;
    }
    for (const auto& fd : fds) {
        auto target = fs::read_symlink(fd.path(), error);
        // A descriptor closed since the listing is left out.
        if (!error) {
            targets.emplace(parseInteger<int>(fd.path().filename().string(), "descriptor"), target.string());
        }
    }
    return targets;
}

std::vector<std::string> openDescriptorTargets(pid_t pid) {
    std::vector<std::string> targets;
    for (auto& [fd, target] : openDescriptors(pid)) {
        targets.push_back(std::move(target));
    }
    return targets;
}

struct TCPConnection {
    std::string socket; // "socket:[inode]", as a descriptor of its process names it
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
};

// Every established TCP connection of the machine, as its one side sees it.
std::vector<TCPConnection> establishedConnections() {
    std::vector<TCPConnection> connections;
    // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 8080.
    auto portOf = [](std::string_view address) -> std::uint16_t {
        unsigned value = 0;
        auto colon = address.rfind(':');
        if (colon != std::string_view::npos) {
            std::from_chars(address.data() + colon + 1, address.data() + address.size(), value, 16);
        }
        return static_cast<std::uint16_t>(value);
    };
    // An IPv4 connection accepted on an IPv6 socket is listed in the second table, so both are
    // needed.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // Pairs joined by a colon, such as the two queue lengths, contain no space and fill
            // one string each.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            constexpr std::string_view established = "01";
            // No descriptor refers to inode 0, so such a row could never be matched with a
            // process.
            if (state == established && inode != "0") {
                connections.push_back({"socket:[" + inode + "]", portOf(local), portOf(remote)});
            }
        }
    }
    return connections;
}

// The established TCP connections whose local port is `port` (or, `fromClients`, whose remote port is):
// socket ("socket:[inode]") to the port at the other end.
std::map<std::string, std::uint16_t> connectionSockets(std::uint16_t port, bool fromClients = false) {
    std::map<std::string, std::uint16_t> sockets;
    for (const auto& connection : establishedConnections()) {
        // On one machine a connection has two rows. With a server on 2222 and a client on 50000,
        // the server's row is local 2222, remote 50000, and the client's is the reverse. Both
        // modes therefore map to 50000, the client's port; they differ in whose socket is the key.
        const auto [near, far] = fromClients ? std::pair(connection.remotePort, connection.localPort)
                                             : std::pair(connection.localPort, connection.remotePort);
        if (near == port) {
            sockets.emplace(connection.socket, far);
        }
    }
    return sockets;
}

// Matches by the path the process opened, not by inode, so a hard link in a scratch folder gives a
// test a file no parallel test is reading.
bool holdsFile(pid_t pid, const fs::path& file) {
    const std::string path = file.string();
    const std::string replaced = path + " (deleted)"; // how a file replaced since its opening shows
    const auto targets = openDescriptorTargets(pid);
    return std::any_of(targets.begin(), targets.end(),
                       [&](const std::string& target) { return target == path || target == replaced; });
}

// The client ports of the connections to `serverPort` that this process or one of its descendants holds.
std::set<std::uint16_t> ownClientPorts(std::uint16_t serverPort) {
    const auto clients = connectionSockets(serverPort, true);
    // Built in one pass, so that the walk below needn't scan /proc again for every process.
    std::multimap<pid_t, pid_t> children;
    for (const pid_t pid : allProcesses()) {
        if (const auto status = processStatus(pid)) {
            children.emplace(status->parent, pid);
        }
    }
    std::set<std::uint16_t> ports;
    // Starts at this process and adds the children of each one visited, so a client started by the
    // test is found as well, at whatever depth.
    for (std::vector<pid_t> pending{::getpid()}; !pending.empty();) {
        const pid_t pid = pending.back();
        pending.pop_back();
        for (const auto& target : openDescriptorTargets(pid)) {
            if (const auto client = clients.find(target); client != clients.end()) {
                ports.insert(client->second);
            }
        }
        const auto [first, last] = children.equal_range(pid);
        for (auto child = first; child != last; ++child) {
            pending.push_back(child->second);
        }
    }
    return ports;
}

// Shuts down, inside `pid`, the socket it holds as `descriptor`: its peer sees the connection end, and the
// process its reads and writes fail, as when the link goes.
void shutDownSocketOf(pid_t pid, int descriptor) {
    // A pidfd goes on meaning this process even if its number is reused before the next call.
    const FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process) {
        throw std::system_error(errno, std::generic_category(), "pidfd_open");
    }
    // Gives this process a descriptor of the same socket. Shutting that down ends the connection
    // for every holder, while merely closing it would leave the other process's connection up.
    const FileDescriptor socket(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), descriptor, 0)));
    if (!socket) {
        throw std::system_error(errno, std::generic_category(), "pidfd_getfd");
    }
    ::shutdown(socket.get(), SHUT_RDWR);
}

// Without the rights to read other users' descriptors, openDescriptors returns nothing, and
// sessions would seem absent instead of causing an error.
void requireRoot() {
    if (::geteuid() != 0) {
        fail("finding and ending server sessions needs root (the tests run as root in CI)");
    }
}

} // namespace

// --- TestServers ----------------------------------------------------------------------------

std::string_view serverName(TestServer server) {
    // With no default label, a compiler can warn when a new enumerator has no case here.
    switch (server) {
    case TestServer::sshd:
        return "sshd";
    case TestServer::ftpsExplicit:
        return "vsftpd (explicit TLS)";
    case TestServer::ftpsImplicit:
        return "vsftpd (implicit TLS)";
    case TestServer::ftpsIdleTimeout:
        return "vsftpd (idle timeout)";
    case TestServer::ftpsMLSD:
        return "MLSD server";
    case TestServer::proftpdExplicit:
        return "ProFTPD (explicit TLS)";
    case TestServer::proftpdImplicit:
        return "ProFTPD (implicit TLS)";
    case TestServer::proftpdLimited:
        return "ProFTPD (per-user limit)";
    case TestServer::proftpdSFTP:
        return "ProFTPD (SFTP)";
    case TestServer::pureftpdExplicit:
        return "Pure-FTPd (explicit TLS)";
    case TestServer::pureftpdLimited:
        return "Pure-FTPd (per-user limit)";
    case TestServer::rclone:
        return "rclone serve sftp";
    }
    return "?";
}

bool isSFTPServer(TestServer server) {
    return server == TestServer::sshd || server == TestServer::proftpdSFTP || server == TestServer::rclone;
}

bool isImplicitTLSServer(TestServer server) {
    return server == TestServer::ftpsImplicit || server == TestServer::proftpdImplicit;
}

namespace {

bool isProFTPD(TestServer server) {
    return server == TestServer::proftpdExplicit || server == TestServer::proftpdImplicit ||
           server == TestServer::proftpdLimited || server == TestServer::proftpdSFTP;
}

bool isPureFTPd(TestServer server) {
    return server == TestServer::pureftpdExplicit || server == TestServer::pureftpdLimited;
}

// The key prefix of the values every instance of one server program shares (root, certificate).
std::string_view programPrefix(TestServer server) {
    // Tested by program before protocol, so proftpdSFTP shares ProFTPD's values although it speaks
    // SFTP.
    if (isProFTPD(server)) {
        return "PROFTPD";
    }
    if (isPureFTPd(server)) {
        return "PUREFTPD";
    }
    if (server == TestServer::ftpsMLSD) {
        return "MLSD";
    }
    if (server == TestServer::rclone) {
        return "RCLONE";
    }
    // What is left is sshd or one of the three vsftpd instances.
    return server == TestServer::sshd ? "SSHD" : "FTPS";
}

} // namespace

TestServers::TestServers(std::map<std::string, std::string, std::less<>> values)
    : values_(std::move(values)) {}

fs::path TestServers::defaultStateFolder() {
    // A variable that is set but empty counts as not set.
    if (const char* configured = std::getenv(stateVariable); configured && *configured) {
        return configured;
    }
#ifdef QUILLMERE_TEST_SERVERS_DEFAULT_DIR
    return QUILLMERE_TEST_SERVERS_DEFAULT_DIR;
#else
    fail(std::string(stateVariable) + " is not set");
#endif
}

const TestServers& TestServers::get() {
    // A failed load throws out of the initialiser, so the next call tries again.
    static const TestServers servers = load(defaultStateFolder());
    return servers;
}

TestServers TestServers::load(const fs::path& stateFolderOrFile) {
    fs::path file =
        fs::is_directory(stateFolderOrFile) ? stateFolderOrFile / "servers.json" : stateFolderOrFile;
    std::string contents;
    try {
        contents = readFile(file);
    } catch (const std::exception& error) {
        fail("cannot read " + file.string() + " (" + error.what() +
             "): start the servers with the CTest fixtures (ctest -L server) or scripts/servers.sh start");
    }
    std::map<std::string, std::string, std::less<>> values;
    const Json document = json::parse(contents);
    // Numbers stay text here; the accessors parse them, so a malformed one fails only when a test
    // asks for it.
    for (const auto& [key, value] : json::expectObject(document, "servers").items()) {
        values.emplace(key, json::decodeString(value, key));
    }
    // Names the source in the error message of text(), which reads it with at() and so relies on
    // it being present.
    values.emplace("_FILE", file.string());
    return TestServers(std::move(values));
}

// The reference points into values_ and is good for as long as this object lives.
const std::string& TestServers::text(std::string_view key) const {
    auto found = values_.find(key);
    if (found == values_.end()) {
        fail("no " + std::string(key) + " in " + values_.at("_FILE") +
             ": is the fixture that provides it (sshd, ftps, proftpd or pureftpd) running?");
    }
    return found->second;
}

// For values that a setup may leave out, where absence is an answer and not an error.
std::optional<std::string> TestServers::optionalText(std::string_view key) const {
    auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Names one instance, where programPrefix names the program: ftpsImplicit has its port under
// FTPS_IMPLICIT_PORT but its certificate under FTPS_CERT_PEM.
std::string TestServers::prefix(TestServer server) const {
    switch (server) {
    case TestServer::sshd:
        return "SSHD";
    case TestServer::ftpsExplicit:
        return "FTPS_EXPLICIT";
    case TestServer::ftpsImplicit:
        return "FTPS_IMPLICIT";
    case TestServer::ftpsIdleTimeout:
        return "FTPS_IDLE";
    case TestServer::ftpsMLSD:
        return "MLSD";
    case TestServer::proftpdExplicit:
        return "PROFTPD_EXPLICIT";
    case TestServer::proftpdImplicit:
        return "PROFTPD_IMPLICIT";
    case TestServer::proftpdLimited:
        return "PROFTPD_LIMITED";
    case TestServer::proftpdSFTP:
        return "PROFTPD_SFTP";
    case TestServer::pureftpdExplicit:
        return "PUREFTPD_EXPLICIT";
    case TestServer::pureftpdLimited:
        return "PUREFTPD_LIMITED";
    case TestServer::rclone:
        return "RCLONE";
    }
    fail("unknown server");
}

const std::string& TestServers::user(TestServer server) const {
    // This instance has a login of its own; the others share the common user.
    if (server == TestServer::pureftpdLimited) {
        return text("PUREFTPD_LIMITED_USER");
    }
    return user();
}

std::uint16_t TestServers::port(TestServer server) const {
    return parseInteger<std::uint16_t>(text(prefix(server) + "_PORT"), "port");
}

fs::path TestServers::dataDirectory() const {
    return text("DATA_DIR");
}

fs::path TestServers::localPath(std::string_view relative) const {
    // Joining a path with an absolute one discards the left side, so "/a/b" would leave the data
    // folder if its slash stayed.
    while (!relative.empty() && relative.front() == '/') {
        relative.remove_prefix(1);
    }
    return dataDirectory() / fs::path(relative);
}

std::string TestServers::remoteRoot(TestServer server) const {
    return text(std::string(programPrefix(server)) + "_REMOTE_ROOT");
}

std::string TestServers::remotePath(TestServer server, std::string_view relative) const {
    while (!relative.empty() && relative.front() == '/') {
        relative.remove_prefix(1);
    }
    std::string root = remoteRoot(server);
    // An empty path means the root itself, returned as configured with no slash added.
    if (relative.empty()) {
        return root;
    }
    // Exactly one slash joins the two: "a/b" becomes "/a/b" under the root "/" or an empty one,
    // and "/srv/a/b" under "/srv".
    if (root.empty() || root.back() != '/') {
        root += '/';
    }
    return root + std::string(relative);
}

ServedFile TestServers::bigFile() const {
    return {text("DATA_BIG_FILE"), parseInteger<std::uint64_t>(text("DATA_BIG_SIZE"), "size"),
            text("DATA_BIG_SHA256")};
}

std::optional<ServedFile> TestServers::benchFile() const {
    auto path = optionalText("DATA_BENCH_FILE");
    // The path decides whether there is such a file. Once it is there, a missing size or hash is
    // an error.
    if (!path) {
        return std::nullopt;
    }
    return ServedFile{*path, parseInteger<std::uint64_t>(text("DATA_BENCH_SIZE"), "size"),
                      text("DATA_BENCH_SHA256")};
}

SSHHostKey TestServers::hostKey(SSHHostKeyType type) const {
    std::string key = "SSHD_HOST_KEY_";
    switch (type) {
    case SSHHostKeyType::ed25519:
        key += "ED25519";
        break;
    case SSHHostKeyType::ecdsa:
        key += "ECDSA";
        break;
    case SSHHostKeyType::rsa:
        key += "RSA";
        break;
    }
    // Three values with a common stem: for RSA they are SSHD_HOST_KEY_RSA and the same key with
    // _FINGERPRINT and _FINGERPRINT_LINE added.
    return {text(key), text(key + "_FINGERPRINT"), text(key + "_FINGERPRINT_LINE")};
}

fs::path TestServers::clientKey(SSHClientKey key) const {
    switch (key) {
    case SSHClientKey::ed25519:
        return text("KEY_ED25519");
    case SSHClientKey::ed25519Encrypted:
        return text("KEY_ED25519_ENCRYPTED");
    case SSHClientKey::ecdsaPEM:
        return text("KEY_ECDSA_PEM");
    case SSHClientKey::ecdsaOpenSSH:
        return text("KEY_ECDSA_OPENSSH");
    case SSHClientKey::rsa:
        return text("KEY_RSA");
    case SSHClientKey::rsaPEM:
        return text("KEY_RSA_PEM");
    case SSHClientKey::ed25519Unauthorized:
        return text("KEY_ED25519_UNAUTHORIZED");
    }
    fail("unknown client key");
}

SSHHostKey TestServers::hostKey(TestServer server) const {
    if (server == TestServer::sshd) {
        // sshd has a key of each type; its Ed25519 key stands for it where a test names only the
        // server.
        return hostKey(SSHHostKeyType::ed25519);
    }
    if (server == TestServer::rclone) {
        // The last field is left empty, here and for ProFTPD below: only sshd's keys come with a
        // fingerprint line.
        return {text("RCLONE_HOST_KEY"), text("RCLONE_HOST_KEY_FINGERPRINT"), ""};
    }
    if (server != TestServer::proftpdSFTP) {
        throw std::logic_error(std::string(serverName(server)) + " has no SSH host key");
    }
    return {text("PROFTPD_SFTP_HOST_KEY"), text("PROFTPD_SFTP_HOST_KEY_FINGERPRINT"), ""};
}

int TestServers::clientsPerUser(TestServer server) const {
    // The key goes by program, so every instance of ProFTPD gives the same number here.
    return parseInteger<int>(text(std::string(programPrefix(server)) + "_CLIENTS_PER_USER"), "limit");
}

fs::path TestServers::certificatePEM(TestServer server) const {
    if (isSFTPServer(server)) {
        throw std::logic_error(std::string(serverName(server)) + " has no TLS certificate");
    }
    return text(std::string(programPrefix(server)) + "_CERT_PEM");
}

Bytes TestServers::certificateDER(TestServer server) const {
    if (isSFTPServer(server)) {
        throw std::logic_error(std::string(serverName(server)) + " has no TLS certificate");
    }
    // The setting is a path; unlike certificatePEM, this returns what the file holds.
    return bytesOf(readFile(text(std::string(programPrefix(server)) + "_CERT_DER")));
}

std::chrono::seconds TestServers::idleSessionTimeout() const {
    return std::chrono::seconds(parseInteger<int>(text("FTPS_IDLE_TIMEOUT"), "idle timeout"));
}

pid_t TestServers::serverProcess(TestServer server) const {
    return parseInteger<pid_t>(text(prefix(server) + "_PID"), "pid");
}

bool TestServers::isRunning(TestServer server) const {
    return !isGone(serverProcess(server));
}

// The processes serving each connection to the server, grouped by the socket they share (sshd
// and vsftpd serve one connection with a privileged and an unprivileged process), each group with
// its descendants. A server that serves every connection in its one process (rclone) has its descriptor of
// each connection instead.
std::vector<TestServers::Connection> TestServers::connections(TestServer server) const {
    if (server == TestServer::ftpsMLSD) {
        throw std::logic_error("the MLSD server runs every session inside its own process");
    }
    requireRoot();
    const pid_t listener = serverProcess(server);
    // Checked first, because a dead server would otherwise look like one without connections.
    if (isGone(listener)) {
        fail(std::string(serverName(server)) + " (pid " + std::to_string(listener) + ") is not running");
    }
    // Server-side sockets, each with the client port at its other end.
    const auto sockets = connectionSockets(port(server));
    std::vector<Connection> result;
    if (server == TestServer::rclone) {
        for (const auto& [descriptor, target] : openDescriptors(listener)) {
            if (const auto socket = sockets.find(target); socket != sockets.end()) {
                // The process list stays empty, since killing the one process would end every
                // session. killConnections shuts down the named descriptor instead.
                result.push_back(Connection{socket->second, {}, listener, descriptor});
            }
        }
        return result;
    }
    std::map<std::string, std::set<pid_t>> members;
    std::multimap<pid_t, pid_t> children;
    for (pid_t pid : allProcesses()) {
        auto status = processStatus(pid);
        if (!status || status->state == 'Z') {
            continue;
        }
        children.emplace(status->parent, pid);
        // The listener may briefly hold a socket it has just accepted. It must not become a
        // member, or cutting that session would kill the server.
        if (pid == listener) {
            continue;
        }
        for (const auto& target : openDescriptorTargets(pid)) {
            if (sockets.count(target)) {
                members[target].insert(pid);
            }
        }
    }
    // Each group starts from the processes that hold the socket and takes in their descendants,
    // because a helper that talks to its parent through a pipe holds no socket of the connection.
    // If 200 and its child 201 both hold it, 201 turns up twice, and `seen` keeps it from being
    // listed twice.
    for (const auto& [socket, roots] : members) {
        Connection connection{sockets.at(socket), {}};
        std::set<pid_t> seen;
        std::vector<pid_t> pending(roots.begin(), roots.end());
        while (!pending.empty()) {
            pid_t pid = pending.back();
            pending.pop_back();
            if (pid == listener || !seen.insert(pid).second) {
                continue;
            }
            connection.processes.push_back(pid);
            auto [first, last] = children.equal_range(pid);
            for (auto it = first; it != last; ++it) {
                pending.push_back(it->second);
            }
        }
        result.push_back(std::move(connection));
    }
    return result;
}

std::size_t TestServers::killConnections(TestServer server,
                                         const std::function<bool(const Connection&)>& chosen) const {
    // A set, so a process found under two connections gets one signal and one wait.
    std::set<pid_t> victims;
    std::size_t cut = 0;
    for (const auto& connection : connections(server)) {
        if (chosen(connection)) {
            victims.insert(connection.processes.begin(), connection.processes.end());
            if (connection.sharedProcess != 0) {
                shutDownSocketOf(connection.sharedProcess, connection.sharedDescriptor);
            }
            // Counts connections, not processes: a session served by two processes adds one.
            ++cut;
        }
    }
    for (pid_t pid : victims) {
        ::kill(pid, SIGKILL);
    }
    // One deadline for all victims together. They have all been signalled by now, so they end side
    // by side while the loop waits for them in turn.
    const auto deadline = std::chrono::steady_clock::now() + killWaitLimit;
    for (pid_t pid : victims) {
        while (!isGone(pid)) {
            if (std::chrono::steady_clock::now() > deadline) {
                fail("session process " + std::to_string(pid) + " survived SIGKILL");
            }
            std::this_thread::sleep_for(pollInterval);
        }
    }
    return cut;
}

// Empty for rclone even while clients are connected, as its connections list no processes of their
// own.
std::vector<pid_t> TestServers::sessionProcesses(TestServer server) const {
    std::vector<pid_t> sessions;
    for (const auto& connection : connections(server)) {
        sessions.insert(sessions.end(), connection.processes.begin(), connection.processes.end());
    }
    return sessions;
}

std::size_t TestServers::killSessions(TestServer server) const {
    return killConnections(server, [](const Connection&) { return true; });
}

std::size_t TestServers::killConnectionFrom(TestServer server, std::uint16_t clientPort) const {
    return killConnections(server, [&](const Connection& c) { return c.clientPort == clientPort; });
}

// Goes from the client's open sockets to their local ports, then cuts the server's connections
// from those ports. Sockets of the client's children don't count, unlike in ownClientPorts.
// Returns 0 when the client has no connection to this server.
std::size_t TestServers::killConnectionsOf(TestServer server, pid_t client) const {
    const auto targets = openDescriptorTargets(client);
    const std::set<std::string> held(targets.begin(), targets.end());
    std::set<std::uint16_t> clientPorts;
    for (const auto& connection : establishedConnections()) {
        if (connection.remotePort == port(server) && held.count(connection.socket)) {
            clientPorts.insert(connection.localPort);
        }
    }
    return killConnections(server, [&](const Connection& c) { return clientPorts.count(c.clientPort) > 0; });
}

std::size_t TestServers::killSessionsReading(TestServer server, const fs::path& localFile,
                                             std::chrono::milliseconds wait) const {
    // Processes show resolved paths, so symbolic links must be resolved before comparing. A hard
    // link keeps its own name, which lets a test tell its file from the shared one.
    const fs::path file = fs::weakly_canonical(localFile);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        // With a single process for all sessions, an open file can't be tied to one connection. If
        // the process has the file open, every connection from this test and its descendants is
        // cut, and those of tests running in parallel are left alone; if not, `ours` is empty and
        // nothing is cut.
        const bool shared = server == TestServer::rclone;
        const bool sharedReads = shared && holdsFile(serverProcess(server), file);
        const std::set<std::uint16_t> ours =
            sharedReads ? ownClientPorts(port(server)) : std::set<std::uint16_t>{};
        auto cut = killConnections(server, [&](const Connection& c) {
            if (shared) {
                return ours.contains(c.clientPort);
            }
            return std::any_of(c.processes.begin(), c.processes.end(),
                               [&](pid_t pid) { return holdsFile(pid, file); });
        });
        // Comes after the attempt, so a wait of zero still makes one try. Returning 0 means that
        // nobody was found reading the file in time.
        if (cut > 0 || std::chrono::steady_clock::now() >= deadline) {
            return cut;
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

// --- ServerLogin -----------------------------------------------------------------------------

namespace {

// Runs a program to its end with `input` on its standard input and returns what it wrote to its standard
// output. Fails unless it exits with 0.
std::string runProgram(const std::vector<std::string>& arguments, std::string_view input) {
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the child from inheriting the raw pipe ends. If it held the write end of
    // its own input, it would never see that input end. The copies made by dup2 below don't carry
    // the flag.
    if (::pipe2(toChild, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(toChild[0]);
        ::close(toChild[1]);
        throw std::system_error(error, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        // The spawn call wants pointers to non-const characters; they point into `arguments`,
        // which must stay unchanged until the call is done.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    // Returns its error instead of setting errno, which is why `spawned` goes into the exception
    // below.
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    // The child's ends are closed next in this process: while a write end of the output pipe
    // stayed open here, the read loop below would never reach its end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (spawned != 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        throw std::system_error(spawned, std::generic_category(), "cannot run " + arguments.front());
    }
    // The input is a line or two: the pipe takes it whole before the program reads it.
    const bool written =
        ::write(toChild[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    ::close(toChild[1]);
    // The input pipe is closed before reading starts, so a program that reads to the end of its
    // input can finish.
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fromChild[0], buffer, sizeof buffer)) != 0;) {
        // An interrupted read is tried again. Any other error ends the reading, and the exit
        // status is still collected.
        if (got < 0 && errno != EINTR) {
            break;
        }
        if (got > 0) {
            output.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fromChild[0]);
    int status = 0;
    // Waited for even when writing the input failed, so that no zombie is left behind.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Names the program and its first argument, so callers must pass at least two elements.
        fail(arguments.front() + " " + arguments.at(1) + " failed");
    }
    return output;
}

// Holds an exclusive lock on `path` (made when missing) for as long as it lives.
class FileLock {
public:
    // Waits for as long as another holder has the lock. The kernel releases it when the holder's
    // descriptor goes, even after a crash, so a lock file left on disk blocks nobody. The file is
    // meant to stay: if it were removed, two processes could lock different files under one name.
    explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
            throw std::system_error(errno, std::generic_category(), "lock " + path.string());
        }
    }
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

} // namespace

ServerLogin::ServerLogin(TestServer server, std::string password) : server_(server) {
    if (!isProFTPD(server) && !isPureFTPd(server)) {
        throw std::logic_error(std::string(serverName(server)) + " keeps no logins of its own for tests");
    }
    // A random tag gives each object a name of its own, so tests running in parallel can keep
    // logins in the same user file.
    std::string tag = UUID::random().uuidString().substr(0, 8);
    std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::tolower(c); });
    user_ = "qm-login-" + tag;
    // The login is written before the constructor returns, so a test can use it straight away.
    write(password);
}

ServerLogin::~ServerLogin() {
    try {
        write(std::nullopt);
    } catch (const std::exception&) {
        // The login stays, unused: its name is of this object alone.
    }
}

void ServerLogin::changePassword(const std::string& password) {
    write(password);
}

// Adds the login, changes its password or (none) removes it.
void ServerLogin::write(const std::optional<std::string>& password) const {
    const auto& servers = TestServers::get();
    if (isPureFTPd(server_)) {
        // The two Pure-FTPd instances keep separate user files, so the login exists only on the
        // one it was made for.
        const std::string prefix =
            server_ == TestServer::pureftpdLimited ? "PUREFTPD_LIMITED" : "PUREFTPD_EXPLICIT";
        const std::string file = servers.text(prefix + "_USERS_FILE");
        const std::string database = servers.text(prefix + "_USERS_DB");
        const std::string program = servers.text("PUREFTPD_PURE_PW");
        // Held until return, because the check for the login and the change that depends on it
        // must see the same file. Another test's write in between would make the choice of command
        // wrong.
        const FileLock lock(file + ".lock");
        const bool exists = readFile(file).find(user_ + ":") != std::string::npos;
        if (!password) {
            // The -m, here and below, makes pure-pw rebuild the database in the same call; without
            // it, only the text file would change.
            runProgram({program, "userdel", user_, "-f", file, "-F", database, "-m"}, "");
            return;
        }
        // pure-pw asks for the password and then for its repetition, so both lines are sent.
        const std::string twice = *password + "\n" + *password + "\n";
        if (exists) {
            runProgram({program, "passwd", user_, "-f", file, "-F", database, "-m"}, twice);
        } else {
            runProgram({program, "useradd", user_, "-u", servers.user(), "-g", servers.user(), "-d",
                        servers.dataDirectory().string(), "-f", file, "-F", database, "-m"},
                       twice);
        }
        return;
    }
    const fs::path file = servers.text("PROFTPD_USERS_FILE");
    const FileLock lock(file.string() + ".lock");
    // Everyone else's lines are kept and this login's line is left out. Adding, changing and
    // removing thus take one path: with a password a new line follows, without one the filtered
    // text is the result.
    std::string kept;
    {
        std::istringstream lines(readFile(file));
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with(user_ + ":")) {
                kept += line + "\n";
            }
        }
    }
    if (password) {
        // The login gets the ids of the servers' system user, and so that user's rights on the
        // served files.
        const struct passwd* account = ::getpwnam(servers.user().c_str());
        if (account == nullptr) {
            fail("no system user " + servers.user());
        }
        // Makes a salted SHA-512 crypt hash. The password goes through standard input and so
        // doesn't show in the process list.
        std::string hash = runProgram({"openssl", "passwd", "-6", "-stdin"}, *password + "\n");
        // The line end that openssl prints would otherwise split the entry in two.
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) {
            hash.pop_back();
        }
        // The fields follow the passwd layout: name, hash, user id, group id, an empty comment,
        // home folder and shell.
        kept += user_ + ":" + hash + ":" + std::to_string(account->pw_uid) + ":" +
                std::to_string(account->pw_gid) + "::" + servers.dataDirectory().string() + ":/bin/sh\n";
    }
    // ProFTPD reads the file at every login: it sees the old one or the new one, never a part.
    const fs::path replacement = file.string() + ".new";
    {
        std::ofstream out(replacement, std::ios::binary | std::ios::trunc);
        out << kept;
        // Flushed and checked before the rename, so a failed write leaves the old file in place.
        if (!out.flush()) {
            fail("cannot write " + replacement.string());
        }
    }
    // Set before the rename, so the hashes never stand under the real name with wider rights.
    fs::permissions(replacement, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(replacement, file);
}

// --- ServedScratchFolder --------------------------------------------------------------------

ServedScratchFolder::ServedScratchFolder(std::string_view name) {
    const auto& servers = TestServers::get();
    const std::string scratch = servers.text("DATA_SCRATCH_DIR");
    // mkdtemp replaces the six X in place, so afterwards `pattern` holds the path of the new
    // folder.
    std::string pattern = (servers.localPath(scratch) / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    localPath_ = pattern;
    // mkdtemp makes the folder for its owner alone; a server process running as another user has
    // to be able to enter it.
    fs::permissions(localPath_, fs::perms(0755));
    // With the scratch folder "scratch" and the name "big", this is something like
    // "scratch/big-a1B2c3", the form to which remotePath adds a server's root.
    relativePath_ = scratch + "/" + localPath_.filename().string();
}

ServedScratchFolder::~ServedScratchFolder() {
    std::error_code ignored;
    fs::remove_all(localPath_, ignored);
}

std::string ServedScratchFolder::remotePath(TestServer server, std::string_view child) const {
    std::string relative = relativePath_;
    if (!child.empty()) {
        relative += "/" + std::string(child);
    }
    return TestServers::get().remotePath(server, relative);
}

fs::path ServedScratchFolder::linkServedFile(std::string_view relativeSource, const fs::path& child) const {
    const fs::path path = localPath_ / child;
    fs::create_directories(path.parent_path());
    // No data is copied, but the link shares its contents with the source, so writing through it
    // would change the served file. Both must be on one file system, and an existing `child` makes
    // this throw.
    fs::create_hard_link(TestServers::get().localPath(relativeSource), path);
    return path;
}

void ServedScratchFolder::writeNamesBesideOddOnes() const {
    writeFile("plain.txt", "plain\n");
    writeFile("docs/inside.txt", "inside\n");
    // Split in two because a hex escape takes in every hex digit that follows: joined, the "b" of
    // "byte" would become part of the number. The byte FF never occurs in valid UTF-8.
    writeFile("bad\xFF"
              "byte.txt",
              "byte FF\n");
    // E9 is "é" in Latin-1 but is not valid UTF-8 before a dot. The dot is no hex digit, so this
    // literal needs no split.
    writeFile("caf\xE9.txt", "Latin-1\n");
    // A line break inside a name splits its entry in a listing that is read line by line; the next
    // file does the same with a carriage return.
    writeFile("new\nline.txt", "line feed\n");
    writeFile("carriage\rreturn.txt", "carriage return\n");
}

void ServedScratchFolder::writeFile(const fs::path& child, std::string_view contents) const {
    const fs::path path = localPath_ / child;
    fs::create_directories(path.parent_path());
    // Opens up each folder from the file's parent up to the scratch folder, whatever the umask
    // took away: for "a/b/c.txt", first b, then a. `child` must be relative and without "..",
    // since the loop stops only on reaching localPath_.
    for (fs::path folder = path.parent_path(); folder != localPath_; folder = folder.parent_path()) {
        fs::permissions(folder, fs::perms(0755));
    }
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + path.string());
        }
    }
    // Readable for the server's user too, whatever the umask; it comes after the block that closes
    // the file.
    fs::permissions(path, fs::perms(0644));
}

} // namespace quillmere::testing
