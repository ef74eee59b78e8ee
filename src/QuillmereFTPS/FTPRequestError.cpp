#include "QuillmereFTPS/FTPRequestError.h"

#include <utility>

namespace quillmere {

namespace {

// libcurl result codes that decide the translation on their own.
constexpr std::int32_t unsupportedProtocol = 1;
constexpr std::int32_t failedInit = 2;
constexpr std::int32_t malformedURL = 3;
constexpr std::int32_t notBuiltIn = 4;
constexpr std::int32_t badFunctionArgument = 43;
constexpr std::int32_t unknownOption = 48;
constexpr std::int32_t couldNotResolveHost = 6;
constexpr std::int32_t couldNotConnect = 7;
constexpr std::int32_t operationTimedOut = 28;
constexpr std::int32_t couldNotUseRest = 31;
constexpr std::int32_t rangeError = 33;
constexpr std::int32_t sslConnectError = 35;
constexpr std::int32_t badDownloadResume = 36;
constexpr std::int32_t peerFailedVerification = 60;
constexpr std::int32_t useSSLFailed = 64;
constexpr std::int32_t loginDenied = 67;
constexpr std::int32_t caCertificateBadFile = 77;
constexpr std::int32_t sslIssuerError = 83;
constexpr std::int32_t pinnedPublicKeyMismatch = 90;
constexpr std::int32_t invalidCertificateStatus = 91;

std::optional<RemoteError> translationOfCode(const FTPRequestError& error) {
    switch (error.code) {
    // libcurl refused the request itself, before any server had a part in it: the same request fails the
    // same way every time, so it is never taken for a lost connection. A path it cannot carry is the item's
    // own; the rest fail as a request that could not be set up does.
    case malformedURL:
        return RemoteError::unrequestableName();
    case unsupportedProtocol:
    case failedInit:
    case notBuiltIn:
    case badFunctionArgument:
    case unknownOption:
        return RemoteError::tlsRequired();
    case couldNotResolveHost:
        return RemoteError::unreachable();
    case couldNotConnect:
        // Before the server said anything: its control connection was never made. After a reply, it is
        // the data connection that failed, on a server that was reached.
        if (error.response == 0) {
            return RemoteError::unreachable();
        }
        return std::nullopt;
    case operationTimedOut:
        return RemoteError::timedOut();
    case couldNotUseRest:
    case rangeError:
    case badDownloadResume:
        return RemoteError::resumeUnsupported();
    case sslConnectError:
    case useSSLFailed:
        return RemoteError::tlsRequired();
    case peerFailedVerification:
        if (error.certificate) {
            return RemoteError::tlsCertificateApproval(*error.certificate);
        }
        return RemoteError::tlsCertificateInvalid();
    case loginDenied:
        return RemoteError::authenticationFailed();
    case caCertificateBadFile:
    case sslIssuerError:
    case pinnedPublicKeyMismatch:
    case invalidCertificateStatus:
        return RemoteError::tlsCertificateInvalid();
    default:
        return std::nullopt;
    }
}

RemoteError translationOfReply(std::int64_t response) {
    switch (response) {
    case 500:
    case 501:
    case 502:
    case 504:
        return RemoteError::ftpCommandUnsupported();
    case 522:
    case 534:
    case 536:
        return RemoteError::tlsRequired();
    case 530:
    case 532:
        return RemoteError::authenticationFailed();
    case 550:
        return RemoteError::fileNotFound();
    case 553:
        return RemoteError::permissionDenied();
    default:
        return RemoteError::disconnected();
    }
}

} // namespace

FTPRequestError::FTPRequestError(std::int32_t code, std::int64_t response, std::string protocolTrace,
                                 std::optional<TLSCertificate> certificate, bool certificateWasApproved,
                                 bool connectionWasReused)
    : code(code), response(response), protocolTrace(std::move(protocolTrace)),
      certificate(std::move(certificate)), certificateWasApproved(certificateWasApproved),
      connectionWasReused(connectionWasReused) {}

TLSCertificate::Issue FTPRequestError::issueForVerificationError(int verificationError) {
    switch (verificationError) {
    case 0:
        return TLSCertificate::Issue::nameMismatch;
    case 9: // X509_V_ERR_CERT_NOT_YET_VALID
        return TLSCertificate::Issue::notYetValid;
    case 10: // X509_V_ERR_CERT_HAS_EXPIRED
        return TLSCertificate::Issue::expired;
    case 18: // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
    case 19: // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
    case 20: // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
    case 21: // X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE
    case 27: // X509_V_ERR_CERT_UNTRUSTED
        return TLSCertificate::Issue::untrusted;
    case 50: // X509_V_ERR_APPLICATION_VERIFICATION: not one of the pinned certificates
        return TLSCertificate::Issue::changed;
    default:
        return TLSCertificate::Issue::other;
    }
}

RemoteError FTPRequestError::remoteError() const {
    // Whatever the reply (ProFTPD's 530, Pure-FTPd's 421), a refusal while another connection with the same
    // credentials is logged in is the server's limit of sessions; with none, the credentials were refused.
    if (refusedWhileLoggedIn) {
        return RemoteError::tooManyConnections();
    }
    if (auto translated = translationOfCode(*this)) {
        return std::move(*translated);
    }
    return translationOfReply(response);
}

const char* FTPRequestError::what() const noexcept {
    try {
        // The messages are string literals, so the pointer outlives the temporary error.
        return remoteError().what();
    } catch (...) {
        return "The FTPS request failed.";
    }
}

std::string FTPRequestError::diagnosticText() const {
    return "libcurl code=" + std::to_string(code) + " FTP reply=" + std::to_string(response) + " protocol=[" +
           protocolTrace + "] translated=" + remoteError().diagnosticText();
}

} // namespace quillmere
