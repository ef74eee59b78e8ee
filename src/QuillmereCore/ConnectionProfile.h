#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/Date.h"
#include "QuillmereCore/Json.h"
#include "QuillmereCore/UUID.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

enum class ConnectionProtocol { sftp, ftpsExplicit, ftpsImplicit };

// Every protocol, in the order pickers list them.
inline constexpr std::array<ConnectionProtocol, 3> allConnectionProtocols{
    ConnectionProtocol::sftp, ConnectionProtocol::ftpsExplicit, ConnectionProtocol::ftpsImplicit};

std::string_view rawValue(ConnectionProtocol protocol);
std::optional<ConnectionProtocol> connectionProtocolFromRawValue(std::string_view raw);
std::uint16_t defaultPort(ConnectionProtocol protocol);
// Display name, as "SFTP (SSH)".
std::string_view title(ConnectionProtocol protocol);
// Short label, as "FTPS".
std::string_view shortName(ConnectionProtocol protocol);

enum class AuthenticationMethod { password, privateKey };

std::string_view rawValue(AuthenticationMethod method);
std::optional<AuthenticationMethod> authenticationMethodFromRawValue(std::string_view raw);

struct ConnectionProfile;

// The user's approval of one TLS server certificate for the endpoint the profile had at the time.
struct TLSCertificateApproval {
    Bytes certificateDER;
    std::string host;
    std::uint16_t port = 0;
    ConnectionProtocol connectionProtocol = ConnectionProtocol::ftpsExplicit;
    Date approvedAt;

    // An approval carrying the profile's current host, port and protocol.
    static TLSCertificateApproval forProfile(Bytes certificateDER, const ConnectionProfile& profile,
                                             Date approvedAt);

    // Whether the approval applies to the profile's current FTPS endpoint.
    bool matches(const ConnectionProfile& profile) const;

    // Texts compare by canonical equivalence; bytes and dates exactly.
    friend bool operator==(const TLSCertificateApproval& a, const TLSCertificateApproval& b);
};

// How many downloads of one connection may run at once. The value is kept within 1...16 whatever is
// assigned, so a profile can never hold an out-of-range limit.
class ConcurrencyLimit {
public:
    static constexpr std::int64_t lowerBound = 1;
    static constexpr std::int64_t upperBound = 16;

    static constexpr std::int64_t clamped(std::int64_t value) {
        return std::clamp(value, lowerBound, upperBound);
    }

    constexpr ConcurrencyLimit() = default;
    // Implicit so that plain assignment of a number clamps.
    constexpr ConcurrencyLimit(std::int64_t value) : value_(clamped(value)) {}

    constexpr operator std::int64_t() const { return value_; }
    constexpr std::int64_t value() const { return value_; }

    ConcurrencyLimit& operator+=(std::int64_t delta);
    ConcurrencyLimit& operator-=(std::int64_t delta);
    ConcurrencyLimit& operator++() { return *this += 1; }
    ConcurrencyLimit& operator--() { return *this -= 1; }

private:
    std::int64_t value_ = lowerBound;
};

// One saved server. A plain value: copies share nothing.
struct ConnectionProfile {
    struct Range {
        std::int64_t lowerBound;
        std::int64_t upperBound;
        constexpr bool contains(std::int64_t value) const {
            return value >= lowerBound && value <= upperBound;
        }
    };
    static constexpr Range concurrencyLimitRange{ConcurrencyLimit::lowerBound, ConcurrencyLimit::upperBound};
    static constexpr std::int64_t clampedConcurrencyLimit(std::int64_t value) {
        return ConcurrencyLimit::clamped(value);
    }

    UUID id;
    std::string name;
    std::string host;
    ConnectionProtocol connectionProtocol = ConnectionProtocol::sftp;
    std::uint16_t port = 22;
    std::string username;
    AuthenticationMethod authentication = AuthenticationMethod::password;
    UUID credentialID;
    std::string defaultRemoteDirectory = ".";
    ConcurrencyLimit concurrencyLimit;
    std::optional<std::string> trustedHostKey;
    std::vector<TLSCertificateApproval> tlsCertificateApprovals;

    // The editor's initialiser: a missing port becomes the protocol's default port.
    static ConnectionProfile make(UUID id, std::string name, std::string host,
                                  std::optional<std::uint16_t> port, std::string username,
                                  ConnectionProtocol connectionProtocol, AuthenticationMethod authentication,
                                  UUID credentialID, std::string defaultRemoteDirectory,
                                  std::int64_t concurrencyLimit,
                                  std::optional<std::string> trustedHostKey = std::nullopt,
                                  std::vector<TLSCertificateApproval> tlsCertificateApprovals = {});

    // Whether both describe the same server account: protocol, host, port and user name.
    bool hasSameServer(const ConnectionProfile& other) const;

    // One line for logs: identifier, protocol, host, port, authentication method and whether a user name and
    // a host key are set. Never the name, the user name, the credential or the key.
    std::string logDescription() const;

    // Throws the first ConnectionValidationError that applies.
    void validate() const;

    // DER bytes of the approvals that match the current endpoint, in stored order.
    std::vector<Bytes> approvedCertificates() const;
    // Keeps only matching approvals of other certificates and appends a new one for `certificateDER`.
    void approveCertificate(const Bytes& certificateDER, Date approvedAt = Date::now());

    // All twelve fields; texts compare by canonical equivalence.
    friend bool operator==(const ConnectionProfile& a, const ConnectionProfile& b);
};

Json toJson(const TLSCertificateApproval& approval);
TLSCertificateApproval tlsCertificateApprovalFromJson(const Json& value, std::string_view context = "");
Json toJson(const ConnectionProfile& profile);
ConnectionProfile connectionProfileFromJson(const Json& value, std::string_view context = "");

} // namespace quillmere

template <>
struct std::hash<quillmere::TLSCertificateApproval> {
    std::size_t operator()(const quillmere::TLSCertificateApproval& approval) const noexcept;
};

template <>
struct std::hash<quillmere::ConnectionProfile> {
    std::size_t operator()(const quillmere::ConnectionProfile& profile) const noexcept;
};
