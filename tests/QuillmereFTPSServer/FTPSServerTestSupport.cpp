/*
 * Turns a test server's identity into the profile, configuration or live session a test needs, and
 * holds small helpers for reading and comparing what a server delivers. Connection data comes from
 * TestServers, and both ftpsConfiguration and connectTo start from ftpsProfile. A session is
 * handed a raw pointer to its capabilities record, so ConnectedSession has to let go of the
 * session before the record.
 */
#include "FTPSServerTestSupport.h"

#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/DurableFile.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmere::testing {

ConnectionProfile ftpsProfile(TestServer server, bool approveCertificate) {
    const auto& servers = TestServers::get();
    const auto protocol =
        isImplicitTLSServer(server) ? ConnectionProtocol::ftpsImplicit : ConnectionProtocol::ftpsExplicit;
    auto profile = ConnectionProfile::make(UUID::random(), std::string(serverName(server)), servers.host(),
                                           servers.port(server), servers.user(server), protocol,
                                           AuthenticationMethod::password, UUID::random(), "/", 4);
    if (approveCertificate) {
        profile.approveCertificate(servers.certificateDER(server));
    }
    return profile;
}

FTPSConfiguration ftpsConfiguration(TestServer server, bool approveCertificate,
                                    CertificateApprovalHandler approve, std::chrono::milliseconds timeout,
                                    std::optional<AppLogger> logger) {
    return FTPSConfiguration::make(ftpsProfile(server, approveCertificate), TestServers::get().password(),
                                   timeout, std::nullopt, std::move(approve),
                                   logger.value_or(AppLogger("ftps")));
}

// The session is null before a connect and after a move, hence the check. It is closed and
// released here, while the record it was given still exists.
ConnectedSession::~ConnectedSession() {
    if (session) {
        session->close();
        session.reset();
    }
}

ConnectedSession connectTo(TestServer server) {
    ConnectedSession connected;
    FTPSConnection::Options options;
    // This pointer stays valid when `connected` is returned: moving a unique_ptr does not move the
    // object it owns.
    options.capabilities = connected.capabilities.get();
    options.timeout = serverTestTimeout;
    connected.session = FTPSConnection::connect(
        ftpsProfile(server), ConnectionCredential::password(TestServers::get().password()), options);
    return connected;
}

Bytes readToEnd(FTPSRequest& request, std::int64_t blockLength) {
    Bytes all;
    for (;;) {
        const Bytes block = request.read(blockLength);
        // A short block does not end the loop, only an empty one does.
        if (block.empty()) {
            return all;
        }
        all.insert(all.end(), block.begin(), block.end());
    }
}

std::string sha256Hex(const Bytes& bytes) {
    return hexString(sha256(bytes));
}

std::string testNameOf(TestServer server) {
    std::string name;
    for (const char c : serverName(server)) {
        // The cast matters for bytes above 127: passing a negative char to std::isalnum is
        // undefined behaviour.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += c;
        }
    }
    return name;
}

Bytes localFileContents(const std::filesystem::path& path) {
    return bytesOf(readFile(path));
}

std::size_t loggedCommands(TestServer server, std::string_view command, std::string_view needle) {
    // A server not named here falls through to the explicit server's log.
    const std::string key = server == TestServer::ftpsImplicit      ? "FTPS_IMPLICIT_LOG"
                            : server == TestServer::ftpsIdleTimeout ? "FTPS_IDLE_LOG"
                                                                    : "FTPS_EXPLICIT_LOG";
    std::ifstream log(TestServers::get().text(key));
    if (!log) {
        throw std::runtime_error("cannot read the server's log");
    }
    // vsftpd writes: ... FTP command: Client "127.0.0.1", "RETR /path"
    const std::string prefix = "\"" + std::string(command) + " ";
    std::size_t count = 0;
    std::string line;
    while (std::getline(log, line)) {
        // For RETR the prefix is an opening quote, RETR and a space. The needle is sought from
        // there on, so the client's address earlier in the line cannot match it. A line adds at
        // most one.
        const auto at = line.find(prefix);
        if (at != std::string::npos && line.find("FTP command:") != std::string::npos &&
            line.find(needle, at) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

} // namespace quillmere::testing
