/*
 * Builds connectors that pick a client by the profile's protocol at each call, so one connector
 * can serve SFTP and FTPS profiles alike.
 */
#include "QuillmereUI/AppModel/ConnectionFactory.h"

#include "QuillmereFTPS/FTPSConnection.h"
#include "QuillmereSFTP/SFTPConnection.h"

#include <stdexcept>

namespace quillmere {

RemoteConnector routingConnector(ProtocolConnectors connectors) {
    return [connectors = std::move(connectors)](const ConnectionProfile& profile,
                                                std::stop_token stop) -> std::shared_ptr<RemoteSession> {
        switch (profile.connectionProtocol) {
        case ConnectionProtocol::sftp:
            return connectors.sftp(profile, std::move(stop));
        case ConnectionProtocol::ftpsExplicit:
        case ConnectionProtocol::ftpsImplicit:
            return connectors.ftps(profile, std::move(stop));
        }
        // Reached when the protocol matches no case above, so the caller gets an exception instead
        // of a null session.
        throw std::logic_error("unknown connection protocol");
    };
}

RemoteConnector defaultConnector(std::shared_ptr<CredentialReader> credentials,
                                 CertificateApprovalHandler approveCertificate) {
    // Both clients use the same credential reader, so it is not moved; only FTPS takes the
    // approval handler.
    return routingConnector({SFTPConnection::connector(credentials),
                             FTPSConnection::connector(credentials, std::move(approveCertificate))});
}

} // namespace quillmere
