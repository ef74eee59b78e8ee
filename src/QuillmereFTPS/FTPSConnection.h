#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/CredentialReader.h"
#include "QuillmereCore/RemoteSession.h"
#include "QuillmereFTPS/FTPSCertificateTrust.h"
#include "QuillmereFTPS/FTPSConfiguration.h"
#include "QuillmereLogging/AppLogger.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace quillmere {

class FTPSLogins;
class FTPSServerCapabilities;
class FTPSSession;

// The FTPS client's entry points: a saved profile becomes an open session after one request that logs in
// over TLS, checks the server certificate (asking the user through the approval handler when needed), reads
// the home folder and, once per server and process, the feature list.
class FTPSConnection {
public:
    struct Options {
        // Bounds the TCP connect and every wait for data of every request of the session.
        std::chrono::milliseconds timeout = FTPSConfiguration::defaultTimeout;
        // Certificate authorities trusted instead of the system's, for certificates not pinned by approval.
        std::optional<std::string> certificateAuthorityFile;
        CertificateApprovalHandler approveCertificate;
        // A logger of category "ftps" when none is given.
        std::optional<AppLogger> logger;
        // The process-wide record when none is given.
        FTPSServerCapabilities* capabilities = nullptr;
        std::shared_ptr<const Clock> clock;
        // The logged-in sessions of the connector: what tells a server's limit of sessions from refused
        // credentials. None: every refused login is refused credentials.
        std::shared_ptr<FTPSLogins> logins;
    };

    FTPSConnection() = delete;

    // The connect operation the application hands out: reads the profile's password from the store and
    // connects with the default time limit. Keeps the store and the handler for its whole life, and knows
    // the sessions it made that are open.
    static RemoteConnector connector(std::shared_ptr<CredentialReader> credentialStore,
                                     CertificateApprovalHandler approveCertificate = {});

    // No stored credential, or a store that is unavailable or may not interact, fails with RemoteError
    // credentialsMissing; any other store failure passes unchanged.
    static std::shared_ptr<RemoteSession> connect(const ConnectionProfile& profile,
                                                  CredentialReader& credentialStore,
                                                  const CertificateApprovalHandler& approveCertificate,
                                                  std::stop_token stop = {},
                                                  std::shared_ptr<FTPSLogins> logins = nullptr);

    // Throws ConnectionValidationError for an invalid profile or a private-key credential, RemoteError for
    // everything the server or the network does (a certificate that needs approval included), or
    // CancellationError. Nothing goes out on the network before the profile and credential were checked.
    static std::shared_ptr<FTPSSession> connect(const ConnectionProfile& profile,
                                                const ConnectionCredential& credential,
                                                const Options& options, std::stop_token stop = {});
};

} // namespace quillmere
