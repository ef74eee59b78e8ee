#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/Date.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// A server certificate as the user is shown it when deciding whether to trust it.
class TLSCertificate {
public:
    // Why the certificate needs the user's decision.
    enum class Issue { untrusted, expired, notYetValid, nameMismatch, changed, other };
    static constexpr std::array<Issue, 6> allIssues{Issue::untrusted,    Issue::expired, Issue::notYetValid,
                                                    Issue::nameMismatch, Issue::changed, Issue::other};

    static constexpr std::size_t maximumDERSize = 65536;

    // Parses DER bytes; every byte must belong to the certificate. Throws RemoteError invalidResponse for
    // more than 64 KiB or for bytes that are not one certificate.
    TLSCertificate(Bytes der, Issue issue);

    const Bytes& der() const { return der_; }
    // The common name, or the whole subject in one line when it has none; "Unknown subject" when empty.
    const std::string& subject() const { return subject_; }
    // The issuer's attribute values in order, joined by ", "; empty when none can be read.
    const std::string& issuer() const { return issuer_; }
    const std::optional<Date>& validFrom() const { return validFrom_; }
    const std::optional<Date>& validUntil() const { return validUntil_; }
    Issue issue() const { return issue_; }

    // SHA-256 of the DER bytes as 32 upper-case hexadecimal pairs joined by ":".
    std::string sha256Fingerprint() const;
    static std::string sha256Fingerprint(const Bytes& der);

    static std::string_view message(Issue issue);

    friend bool operator==(const TLSCertificate&, const TLSCertificate&) = default;

private:
    Bytes der_;
    std::string subject_;
    std::string issuer_;
    std::optional<Date> validFrom_;
    std::optional<Date> validUntil_;
    Issue issue_;
};

} // namespace quillmere

template <>
struct std::hash<quillmere::TLSCertificate> {
    std::size_t operator()(const quillmere::TLSCertificate& certificate) const noexcept;
};
