/*
 * Keeps the list of accepted certificates that requests copy their pins from, and extends it
 * through the approval handler. Certificates are compared by their full DER bytes, and the mutex
 * guards the list alone.
 */
#include "QuillmereFTPS/FTPSCertificateTrust.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"

#include <algorithm>
#include <cstring>

namespace quillmere {

bool CertificatePins::contains(const std::uint8_t* der, std::size_t length) const {
    if (der == nullptr) {
        return false;
    }
    return std::any_of(values_.begin(), values_.end(), [&](const Bytes& value) {
        // The length is compared first, so memcmp never reads past either buffer.
        return value.size() == length && (length == 0 || std::memcmp(value.data(), der, length) == 0);
    });
}

// Members are initialised in declaration order, so accepted_ reads the profile before it is moved
// into profile_.
FTPSCertificateTrust::FTPSCertificateTrust(ConnectionProfile profile, CertificateApprovalHandler approve)
    : accepted_(profile.approvedCertificates()), profile_(std::move(profile)), approve_(std::move(approve)) {}

std::vector<Bytes> FTPSCertificateTrust::acceptedCertificates() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool FTPSCertificateTrust::accept(const TLSCertificate& certificate, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        if (std::find(accepted_.begin(), accepted_.end(), certificate.der()) != accepted_.end()) {
            return true;
        }
    }
    if (!approve_) {
        throw RemoteError::tlsCertificateApproval(certificate);
    }
    // Called without the lock, since an answer may take long and other threads must still be able
    // to read the list.
    if (!approve_(profile_, certificate, stop)) {
        return false;
    }
    if (stop.stop_requested()) {
        throw CancellationError();
    }
    std::lock_guard lock(mutex_);
    // Looks again because another thread may have added the same certificate while the lock was
    // released; this avoids a duplicate.
    if (std::find(accepted_.begin(), accepted_.end(), certificate.der()) == accepted_.end()) {
        accepted_.push_back(certificate.der());
    }
    return true;
}

} // namespace quillmere
