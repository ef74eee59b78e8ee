/*
 * Describes protocols, converts profiles and their certificate approvals to and from JSON, and
 * compares and hashes them. The protocol lookups share one table, which also supplies the port
 * when a new profile names none. An approval carries a copy of the endpoint it was given for, and
 * matching it against the profile's present endpoint decides whether it counts. Equality and
 * hashing cover the same fields and have to change together. Concurrency limits are clamped on
 * every assignment, so decoded numbers need no separate range check.
 */
#include "QuillmereCore/ConnectionProfile.h"

#include "QuillmereCore/Hashing.h"
#include "QuillmereCore/Unicode.h"

#include <limits>

namespace quillmere {

namespace {

struct ProtocolInfo {
    ConnectionProtocol protocol;
    std::string_view raw;
    std::uint16_t defaultPort;
    std::string_view title;
    std::string_view shortName;
};

// The `raw` strings are what the JSON holds, so renaming one makes profiles saved under the old
// string fail to decode. A new protocol needs a row here as well as its enumerator; without one,
// its port and labels would come from the first row.
constexpr std::array<ProtocolInfo, 3> protocolTable{{
    {ConnectionProtocol::sftp, "sftp", 22, "SFTP (SSH)", "SFTP"},
    {ConnectionProtocol::ftpsExplicit, "ftpsExplicit", 21, "FTP over TLS (Explicit)", "FTPS"},
    {ConnectionProtocol::ftpsImplicit, "ftpsImplicit", 990, "FTP over TLS (Implicit)", "FTPS"},
}};

// Returns a reference into the static table, so it stays valid for the whole run. A value with no
// row gets the first one, SFTP.
const ProtocolInfo& info(ConnectionProtocol protocol) {
    for (const auto& entry : protocolTable) {
        if (entry.protocol == protocol) {
            return entry;
        }
    }
    return protocolTable.front();
}

bool sameText(std::string_view a, std::string_view b) {
    return unicode::canonicallyEqual(a, b);
}

// Two absent texts are equal, but an absent text differs from an empty one. After the presence
// check, testing `a` alone covers both.
bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a || sameText(*a, *b);
}

// An unknown string throws instead of falling back, so a profile with an unrecognised protocol is
// rejected as a whole and not opened as SFTP.
ConnectionProtocol decodeProtocol(const Json& value, std::string_view context) {
    auto protocol = connectionProtocolFromRawValue(json::decodeString(value, context));
    if (!protocol) {
        throw JsonDecodingError("unknown connection protocol at " + std::string(context));
    }
    return *protocol;
}

AuthenticationMethod decodeAuthentication(const Json& value, std::string_view context) {
    auto method = authenticationMethodFromRawValue(json::decodeString(value, context));
    if (!method) {
        throw JsonDecodingError("unknown authentication method at " + std::string(context));
    }
    return *method;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result)) {
        // Addition overflows only when both operands have the same sign, so the sign of `b` tells
        // which end was passed. For example, the largest value plus 1 stays at the largest value.
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return result;
}

} // namespace

// The view points at a string literal in the table, so callers may keep it without copying.
std::string_view rawValue(ConnectionProtocol protocol) {
    return info(protocol).raw;
}

std::optional<ConnectionProtocol> connectionProtocolFromRawValue(std::string_view raw) {
    for (const auto& entry : protocolTable) {
        if (entry.raw == raw) {
            return entry.protocol;
        }
    }
    return std::nullopt;
}

std::uint16_t defaultPort(ConnectionProtocol protocol) {
    return info(protocol).defaultPort;
}

std::string_view title(ConnectionProtocol protocol) {
    return info(protocol).title;
}

std::string_view shortName(ConnectionProtocol protocol) {
    return info(protocol).shortName;
}

std::string_view rawValue(AuthenticationMethod method) {
    switch (method) {
    case AuthenticationMethod::password:
        return "password";
    case AuthenticationMethod::privateKey:
        return "privateKey";
    }
    return "password";
}

// The comparison is exact, including case: "privateKey" is recognised, "PrivateKey" gives nullopt.
std::optional<AuthenticationMethod> authenticationMethodFromRawValue(std::string_view raw) {
    if (raw == "password") {
        return AuthenticationMethod::password;
    }
    if (raw == "privateKey") {
        return AuthenticationMethod::privateKey;
    }
    return std::nullopt;
}

// MARK: TLSCertificateApproval

TLSCertificateApproval TLSCertificateApproval::forProfile(Bytes certificateDER,
                                                          const ConnectionProfile& profile, Date approvedAt) {
    // Host, port and protocol are copied, so editing the profile later leaves the approval bound
    // to the endpoint it was given for.
    return TLSCertificateApproval{std::move(certificateDER), profile.host, profile.port,
                                  profile.connectionProtocol, approvedAt};
}

// SFTP is ruled out first, so an approval marked SFTP never applies, even to an SFTP profile with
// the same host and port. The protocol must match as well as the address: an approval for explicit
// FTPS does not carry over to implicit FTPS on the same host. The user name plays no part.
bool TLSCertificateApproval::matches(const ConnectionProfile& profile) const {
    return connectionProtocol != ConnectionProtocol::sftp &&
           connectionProtocol == profile.connectionProtocol && sameText(host, profile.host) &&
           port == profile.port;
}

// The approval date counts too, so the same certificate approved again at another moment is a
// different value, and a profile holding it compares as changed.
bool operator==(const TLSCertificateApproval& a, const TLSCertificateApproval& b) {
    return a.certificateDER == b.certificateDER && sameText(a.host, b.host) && a.port == b.port &&
           a.connectionProtocol == b.connectionProtocol && a.approvedAt == b.approvedAt;
}

Json toJson(const TLSCertificateApproval& approval) {
    Json object = Json::object();
    object["certificateDER"] = json::encodeData(approval.certificateDER);
    object["host"] = approval.host;
    object["port"] = approval.port;
    object["connectionProtocol"] = std::string(rawValue(approval.connectionProtocol));
    object["approvedAt"] = json::encodeDate(approval.approvedAt);
    return object;
}

TLSCertificateApproval tlsCertificateApprovalFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    TLSCertificateApproval approval;
    approval.certificateDER = json::field(value, "certificateDER", json::decodeData);
    approval.host = json::field(value, "host", json::decodeString);
    approval.port = json::field(value, "port", json::decodeInteger<std::uint16_t>);
    approval.connectionProtocol = json::field(value, "connectionProtocol", decodeProtocol);
    approval.approvedAt = json::field(value, "approvedAt", json::decodeDate);
    return approval;
}

// MARK: ConcurrencyLimit

ConcurrencyLimit& ConcurrencyLimit::operator+=(std::int64_t delta) {
    // The sum saturates before it is clamped, because signed overflow would be undefined. From 4,
    // adding 20 gives 24 and is stored as 16; adding the largest 64-bit value also ends at 16.
    value_ = clamped(saturatingAdd(value_, delta));
    return *this;
}

ConcurrencyLimit& ConcurrencyLimit::operator-=(std::int64_t delta) {
    // The smallest 64-bit value has no positive counterpart, so negating it would overflow.
    // Subtracting it means adding a huge amount, which clamps to the upper bound, so that result
    // is set directly.
    if (delta == std::numeric_limits<std::int64_t>::min()) {
        value_ = upperBound;
        return *this;
    }
    return *this += -delta;
}

// MARK: ConnectionProfile

ConnectionProfile ConnectionProfile::make(UUID id, std::string name, std::string host,
                                          std::optional<std::uint16_t> port, std::string username,
                                          ConnectionProtocol connectionProtocol,
                                          AuthenticationMethod authentication, UUID credentialID,
                                          std::string defaultRemoteDirectory, std::int64_t concurrencyLimit,
                                          std::optional<std::string> trustedHostKey,
                                          std::vector<TLSCertificateApproval> tlsCertificateApprovals) {
    ConnectionProfile profile;
    profile.id = id;
    profile.name = std::move(name);
    profile.host = std::move(host);
    profile.connectionProtocol = connectionProtocol;
    // Only a missing port takes the default, for example 990 for implicit FTPS. A port given as 0
    // is kept as it is.
    profile.port = port.value_or(defaultPort(connectionProtocol));
    profile.username = std::move(username);
    profile.authentication = authentication;
    profile.credentialID = credentialID;
    profile.defaultRemoteDirectory = std::move(defaultRemoteDirectory);
    // Assigning the plain number converts it to a ConcurrencyLimit, which clamps it: 40 becomes 16
    // and 0 becomes 1.
    profile.concurrencyLimit = concurrencyLimit;
    profile.trustedHostKey = std::move(trustedHostKey);
    profile.tlsCertificateApprovals = std::move(tlsCertificateApprovals);
    return profile;
}

// Looser than equality: profiles with different identifiers, names, credentials or folders can
// still share a server. The host and user name compare by canonical equivalence, the port and
// protocol exactly.
bool ConnectionProfile::hasSameServer(const ConnectionProfile& other) const {
    return connectionProtocol == other.connectionProtocol && sameText(host, other.host) &&
           port == other.port && sameText(username, other.username);
}

std::string ConnectionProfile::logDescription() const {
    std::string text;
    text += "profile=" + id.uuidString();
    text += " protocol=" + std::string(rawValue(connectionProtocol));
    text += " host=" + host;
    text += " port=" + std::to_string(port);
    text += " authentication=" + std::string(rawValue(authentication));
    text += std::string(" usernameConfigured=") + (username.empty() ? "false" : "true");
    // Reports presence only, so a stored but empty key still prints true, whereas the user name
    // counts as configured only when it is not empty.
    text += std::string(" trustedSSHKey=") + (trustedHostKey ? "true" : "false");
    return text;
}

// Approvals for an earlier endpoint are skipped but not removed, so they count again if the
// profile returns to that endpoint before approveCertificate prunes them.
std::vector<Bytes> ConnectionProfile::approvedCertificates() const {
    std::vector<Bytes> certificates;
    for (const auto& approval : tlsCertificateApprovals) {
        if (approval.matches(*this)) {
            certificates.push_back(approval.certificateDER);
        }
    }
    return certificates;
}

// With A and B approved for the current endpoint and C for another, approving B again leaves A
// followed by a fresh B. C is dropped, and B appears once with the new date.
void ConnectionProfile::approveCertificate(const Bytes& certificateDER, Date approvedAt) {
    std::vector<TLSCertificateApproval> kept;
    for (auto& approval : tlsCertificateApprovals) {
        if (approval.matches(*this) && approval.certificateDER != certificateDER) {
            // Moving elements out while looping is fine because `matches` reads only the profile's
            // host, port and protocol, and the old list is replaced as a whole at the end.
            kept.push_back(std::move(approval));
        }
    }
    kept.push_back(TLSCertificateApproval::forProfile(certificateDER, *this, approvedAt));
    tlsCertificateApprovals = std::move(kept);
}

// Approvals compare element by element, so the same approvals in a different order make the
// profiles unequal.
bool operator==(const ConnectionProfile& a, const ConnectionProfile& b) {
    return a.id == b.id && sameText(a.name, b.name) && sameText(a.host, b.host) &&
           a.connectionProtocol == b.connectionProtocol && a.port == b.port &&
           sameText(a.username, b.username) && a.authentication == b.authentication &&
           a.credentialID == b.credentialID && sameText(a.defaultRemoteDirectory, b.defaultRemoteDirectory) &&
           a.concurrencyLimit.value() == b.concurrencyLimit.value() &&
           sameOptionalText(a.trustedHostKey, b.trustedHostKey) &&
           a.tlsCertificateApprovals == b.tlsCertificateApprovals;
}

Json toJson(const ConnectionProfile& profile) {
    Json object = Json::object();
    object["id"] = json::encodeUUID(profile.id);
    object["name"] = profile.name;
    object["host"] = profile.host;
    object["port"] = profile.port;
    object["username"] = profile.username;
    object["authentication"] = std::string(rawValue(profile.authentication));
    object["credentialID"] = json::encodeUUID(profile.credentialID);
    object["connectionProtocol"] = std::string(rawValue(profile.connectionProtocol));
    object["defaultRemoteDirectory"] = profile.defaultRemoteDirectory;
    // An absent key leaves the member out instead of writing null. The approvals below are written
    // even when there are none, as an empty array.
    if (profile.trustedHostKey) {
        object["trustedHostKey"] = *profile.trustedHostKey;
    }
    Json approvals = Json::array();
    for (const auto& approval : profile.tlsCertificateApprovals) {
        approvals.push_back(toJson(approval));
    }
    object["tlsCertificateApprovals"] = std::move(approvals);
    object["maximumConcurrentTransfers"] = profile.concurrencyLimit.value();
    return object;
}

// Three members may be absent: the protocol then becomes SFTP, the host key stays unset and the
// approvals stay empty. The port gets no such default; unlike in `make`, it is not derived from
// the protocol.
ConnectionProfile connectionProfileFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    ConnectionProfile profile;
    profile.id = json::field(value, "id", json::decodeUUID);
    profile.name = json::field(value, "name", json::decodeString);
    profile.host = json::field(value, "host", json::decodeString);
    profile.connectionProtocol =
        json::optionalField(value, "connectionProtocol", decodeProtocol).value_or(ConnectionProtocol::sftp);
    profile.port = json::field(value, "port", json::decodeInteger<std::uint16_t>);
    profile.username = json::field(value, "username", json::decodeString);
    profile.authentication = json::field(value, "authentication", decodeAuthentication);
    profile.credentialID = json::field(value, "credentialID", json::decodeUUID);
    profile.defaultRemoteDirectory = json::field(value, "defaultRemoteDirectory", json::decodeString);
    profile.trustedHostKey = json::optionalField(value, "trustedHostKey", json::decodeString);
    if (const Json* approvals = json::member(value, "tlsCertificateApprovals")) {
        for (const auto& approval : json::expectArray(*approvals, "tlsCertificateApprovals")) {
            profile.tlsCertificateApprovals.push_back(
                tlsCertificateApprovalFromJson(approval, "tlsCertificateApprovals"));
        }
    }
    // The member is named differently from the field, and toJson must use the same name. The
    // assignment clamps, so a stored 100 loads as 16 instead of failing.
    profile.concurrencyLimit = json::field(value, "maximumConcurrentTransfers", json::decodeInt64);
    return profile;
}

} // namespace quillmere

// Equal approvals must hash alike, and equality accepts canonically equivalent hosts, such as an é
// written as one code point or as e plus a combining accent. The host therefore goes through the
// text variant; hashing its raw bytes would separate equal values.
std::size_t std::hash<quillmere::TLSCertificateApproval>::operator()(
    const quillmere::TLSCertificateApproval& approval) const noexcept {
    std::size_t seed = 0;
    quillmere::hashCombineBytes(seed, approval.certificateDER);
    quillmere::hashCombineText(seed, approval.host);
    quillmere::hashCombine(seed, approval.port);
    quillmere::hashCombine(seed, static_cast<int>(approval.connectionProtocol));
    quillmere::hashCombine(seed, approval.approvedAt.timeIntervalSinceReferenceDate);
    return seed;
}

// Takes in each field that operator== compares. A field added here but not there could give equal
// profiles different hashes and break lookups in unordered containers.
std::size_t std::hash<quillmere::ConnectionProfile>::operator()(
    const quillmere::ConnectionProfile& profile) const noexcept {
    std::size_t seed = 0;
    quillmere::hashCombine(seed, profile.id);
    quillmere::hashCombineText(seed, profile.name);
    quillmere::hashCombineText(seed, profile.host);
    quillmere::hashCombine(seed, static_cast<int>(profile.connectionProtocol));
    quillmere::hashCombine(seed, profile.port);
    quillmere::hashCombineText(seed, profile.username);
    quillmere::hashCombine(seed, static_cast<int>(profile.authentication));
    quillmere::hashCombine(seed, profile.credentialID);
    quillmere::hashCombineText(seed, profile.defaultRemoteDirectory);
    quillmere::hashCombine(seed, profile.concurrencyLimit.value());
    // Presence is mixed in before the text, so an absent key and an empty one, which compare as
    // different, feed the hash differently.
    quillmere::hashCombine(seed, profile.trustedHostKey.has_value());
    if (profile.trustedHostKey) {
        quillmere::hashCombineText(seed, *profile.trustedHostKey);
    }
    for (const auto& approval : profile.tlsCertificateApprovals) {
        // Uses the approval hash defined above, so a change to an approval's date also changes the
        // profile's hash.
        quillmere::hashCombine(seed, approval);
    }
    return seed;
}
