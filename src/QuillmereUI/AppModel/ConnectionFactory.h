#pragma once

#include "QuillmereCore/CredentialReader.h"
#include "QuillmereCore/RemoteSession.h"
#include "QuillmereFTPS/FTPSCertificateTrust.h"

#include <memory>

namespace quillmere {

// The clients a connector chooses between, one per kind of server.
struct ProtocolConnectors {
    RemoteConnector sftp;
    RemoteConnector ftps; // explicit and implicit TLS
};

// A connector that hands each profile to its protocol's client and passes the outcome through unchanged: no
// retry, no mapping, no logging. Holds only the two connectors, so any thread may call it at any time.
RemoteConnector routingConnector(ProtocolConnectors connectors);

// The application's connector: SFTP and FTPS over one credential store, each client reading the profile's
// credential itself; an FTPS server certificate that is neither trusted by the system nor approved in the
// profile goes to `approveCertificate`.
RemoteConnector defaultConnector(std::shared_ptr<CredentialReader> credentials,
                                 CertificateApprovalHandler approveCertificate);

} // namespace quillmere
