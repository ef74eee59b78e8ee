#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereFTPS/FTPSConfiguration.h"
#include "QuillmereFTPS/FTPSConnection.h"
#include "QuillmereFTPS/FTPSRequest.h"
#include "QuillmereFTPS/FTPSServerCapabilities.h"
#include "QuillmereFTPS/FTPSSession.h"
#include "support/TestServers.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quillmere::testing {

constexpr std::chrono::milliseconds serverTestTimeout{15000};

// A profile for one of the loopback FTPS servers, with its certificate approved unless asked otherwise.
ConnectionProfile ftpsProfile(TestServer server, bool approveCertificate = true);

// Settings of a new connection to the server, as a session would make them.
FTPSConfiguration ftpsConfiguration(TestServer server, bool approveCertificate = true,
                                    CertificateApprovalHandler approve = {},
                                    std::chrono::milliseconds timeout = serverTestTimeout,
                                    std::optional<AppLogger> logger = std::nullopt);

// A session of its own with a capabilities record of its own, so that tests do not depend on each other's
// order through the process-wide one.
struct ConnectedSession {
    std::unique_ptr<FTPSServerCapabilities> capabilities = std::make_unique<FTPSServerCapabilities>();
    std::shared_ptr<FTPSSession> session;

    FTPSSession* operator->() const { return session.get(); }

    ConnectedSession() = default;
    ConnectedSession(ConnectedSession&&) = default;
    ConnectedSession& operator=(ConnectedSession&&) = default;
    ~ConnectedSession();
};
ConnectedSession connectTo(TestServer server);

// Everything a request delivers, read in blocks of `blockLength`.
Bytes readToEnd(FTPSRequest& request, std::int64_t blockLength = 262144);

std::string sha256Hex(const Bytes& bytes);
// The server as part of a parameterised test's name: letters and digits only.
std::string testNameOf(TestServer server);
Bytes localFileContents(const std::filesystem::path& path);

// How often the vsftpd instance's protocol log shows `command` with an argument holding `needle`.
std::size_t loggedCommands(TestServer server, std::string_view command, std::string_view needle);

} // namespace quillmere::testing
