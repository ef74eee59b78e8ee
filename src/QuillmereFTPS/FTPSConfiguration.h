#pragma once

#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereFTPS/FTPSCertificateTrust.h"
#include "QuillmereLogging/AppLogger.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct FTPSCurlShare;

namespace quillmere {

class FTPSLogins;

// Whether the text holds NUL, LF or CR, any of which would end or split an FTP command line. In UTF-8 these
// scalars are exactly the bytes 0x00, 0x0A and 0x0D.
bool containsLineBreakOrNUL(std::string_view text);
// Whether a request can name the path: a download, listing or change of folder carries it in its URL, and
// no control character can stand there.
bool isRequestablePath(std::string_view path);

// Owns the C layer's share of one connection: the pool of request slots and the TLS sessions its requests
// resume. Requests hold their own reference inside the C layer, so they may outlive this owner.
class FTPSConnectionShare {
public:
    // None when the C layer cannot make a share.
    static std::shared_ptr<FTPSConnectionShare> make();

    explicit FTPSConnectionShare(FTPSCurlShare* handle) : handle_(handle) {}
    ~FTPSConnectionShare();
    FTPSConnectionShare(const FTPSConnectionShare&) = delete;
    FTPSConnectionShare& operator=(const FTPSConnectionShare&) = delete;

    FTPSCurlShare* handle() const { return handle_; }

private:
    FTPSCurlShare* handle_;
};

// The settings that every request of one FTPS connection is made from. Copies share the trust and the
// share; everything else is fixed at creation.
struct FTPSConfiguration {
    static constexpr std::chrono::milliseconds defaultTimeout{30000};

    UUID diagnosticID;
    AppLogger logger;
    ConnectionProfile profile;
    std::string password; // never logged
    std::chrono::milliseconds timeout{defaultTimeout};
    std::optional<std::string> certificateAuthorityFile;
    std::shared_ptr<FTPSCertificateTrust> trust;
    std::shared_ptr<FTPSConnectionShare> share;
    // The logged-in sessions of the connector that made this connection, and this connection's key among
    // them (FTPSLogins::key); none outside a connector.
    std::shared_ptr<FTPSLogins> logins;
    std::string loginKey;

    // A new identifier, a trust starting from the profile's approvals, and a share (none when the C layer
    // cannot make one).
    static FTPSConfiguration make(ConnectionProfile profile, std::string password,
                                  std::chrono::milliseconds timeout,
                                  std::optional<std::string> certificateAuthorityFile,
                                  CertificateApprovalHandler approveCertificate, AppLogger logger);

    // "session=<identifier>", the start of every log line of the connection.
    std::string sessionTag() const;

    // The request URL of an absolute server path: scheme, host, port and the path percent-encoded. Never
    // holds the user name or password. Throws RemoteError invalidResponse for an empty path or one that
    // would break a command line, unrequestableName for one that no request can carry (isRequestablePath),
    // ConnectionValidationError invalidHost when the host cannot stand in a URL as itself.
    std::string url(std::string_view path) const;
};

} // namespace quillmere
