#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/TLSCertificate.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace quillmere {

// Asks the user whether to trust a server certificate; true when approved. It may take as long as the user
// needs, but should answer (false, or by throwing CancellationError) soon after `stop` is requested: a late
// answer is ignored anyway. On approval the application stores it in its saved profile itself.
using CertificateApprovalHandler = std::function<bool(
    const ConnectionProfile& profile, const TLSCertificate& certificate, std::stop_token stop)>;

// The certificates one request accepts by exact DER comparison, fixed when the request is made. The TLS
// handshake reads it from the transfer's thread without locking, which is safe because it never changes.
class CertificatePins {
public:
    explicit CertificatePins(std::vector<Bytes> values) : values_(std::move(values)) {}

    const std::vector<Bytes>& values() const { return values_; }
    bool contains(const std::uint8_t* der, std::size_t length) const;
    bool contains(const Bytes& der) const { return contains(der.data(), der.size()); }

private:
    std::vector<Bytes> values_;
};

// The certificates trusted for one connection: the profile's approvals at connect time, plus whatever the
// user approves while the connection lives. Only ever grows.
class FTPSCertificateTrust {
public:
    FTPSCertificateTrust(ConnectionProfile profile, CertificateApprovalHandler approve);

    std::vector<Bytes> acceptedCertificates() const;

    // True when the certificate is (now) accepted, false when the user declined. Without an approval
    // handler it throws RemoteError tlsCertificateApproval carrying the certificate, so that the caller's
    // user interface can ask. An approval that arrives after `stop` was requested throws CancellationError
    // and is not remembered.
    bool accept(const TLSCertificate& certificate, std::stop_token stop);

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> accepted_;
    const ConnectionProfile profile_;
    const CertificateApprovalHandler approve_;
};

} // namespace quillmere
