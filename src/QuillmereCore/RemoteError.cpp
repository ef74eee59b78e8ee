/*
 * Builds the errors of the remote clients and turns them into text. Each error pairs a case with a
 * payload, which is empty except for the two approval cases, and the constructors and factories
 * keep the two matched. The user message depends on the case and, for a host key, on whether the
 * key changed. The diagnostic text is assembled separately from the case name and a few payload
 * details.
 */
#include "QuillmereCore/RemoteError.h"

#include <stdexcept>

namespace quillmere {

namespace {

// Chosen in message(), not in messageFor(), which sees only the case and cannot know that the key
// changed.
constexpr std::string_view hostKeyChangedMessage =
    "The server's SSH identity has changed. Verify its fingerprint before trusting it.";
constexpr std::string_view hostKeyNewMessage = "Verify this server's SSH fingerprint before connecting.";

// Each result must be a whole string literal, because what() passes its data on as a C string. A
// view of a temporary string or of part of a literal would break that.
constexpr std::string_view messageFor(RemoteError::Case errorCase) {
    using Case = RemoteError::Case;
    // There is no default label, so a compiler that checks enumeration switches can point out a
    // new case that has no message.
    switch (errorCase) {
    case Case::hostKeyApproval:
        return hostKeyNewMessage;
    case Case::tlsCertificateApproval:
        return "The server's TLS certificate needs your approval before connecting.";
    case Case::disconnected:
        return "The connection was interrupted. Quillmere will reconnect.";
    case Case::timedOut:
        return "The server stopped responding. Quillmere will reconnect.";
    case Case::permissionDenied:
        return "The server denied access to this item.";
    case Case::fileNotFound:
        return "The remote item no longer exists.";
    case Case::invalidResponse:
        return "The server returned an unexpected response.";
    case Case::credentialsMissing:
        return "Credentials are unavailable. They may still be syncing from another computer. Edit the "
               "connection to add them.";
    case Case::authenticationFailed:
        return "Authentication failed. The server rejected the sign-in details. Edit the connection to check "
               "the "
               "username and password or SSH key.";
    case Case::invalidPrivateKey:
        return "The private key or its passphrase could not be read. Use an OpenSSH Ed25519 key (with or "
               "without "
               "a passphrase), or an unencrypted PEM ECDSA key. RSA keys are not supported in this version.";
    case Case::unsupportedFile:
        return "This item is not a regular file or folder.";
    case Case::tlsCertificateInvalid:
        return "The server's TLS certificate was not approved. Reconnect to review the certificate.";
    case Case::tlsRequired:
        return "A secure FTP connection could not be established. Check whether the server uses explicit or "
               "implicit TLS and verify its port.";
    case Case::ftpCommandUnsupported:
        return "The FTP server does not support a required command or directory listing format.";
    case Case::resumeUnsupported:
        return "The FTP server cannot resume this download. Restart the download to begin again.";
    case Case::unrequestableName:
        return "Quillmere cannot download this item over FTP: its name holds a control character, which "
               "libcurl, the library that makes its FTP requests, refuses to send. Trying again cannot help: "
               "rename the item on the server, then download it under its new name.";
    case Case::unreachable:
        return "The server could not be reached. Check that it is running and that the connection's server "
               "and port are right. Quillmere will reconnect.";
    case Case::tooManyConnections:
        return "The server has too many connections open for this account. Downloads go on once one of "
               "them closes; to browse, try again then.";
    }
    // Reached only by a value that matches no label above; it shares the text of invalidResponse.
    return "The server returned an unexpected response.";
}

} // namespace

// Delegates with an empty payload, then rejects the two cases that cannot do without one. This
// keeps the rule that an approval error made outside the class always carries what the user has to
// approve.
RemoteError::RemoteError(Case errorCase) : RemoteError(errorCase, std::monostate{}) {
    if (errorCase == Case::hostKeyApproval || errorCase == Case::tlsCertificateApproval) {
        throw std::invalid_argument("this remote error case needs its payload");
    }
}

// Does not check that the case and the payload belong together. It is private, so that duty lies
// with the factories and the public constructor.
RemoteError::RemoteError(Case errorCase, Payload payload) : case_(errorCase), payload_(std::move(payload)) {}

// Goes straight to the private constructor, since the public one throws for this case.
RemoteError RemoteError::hostKeyApproval(std::string key, std::string fingerprint, bool changed) {
    return RemoteError(Case::hostKeyApproval,
                       HostKeyApproval{std::move(key), std::move(fingerprint), changed});
}

RemoteError RemoteError::tlsCertificateApproval(TLSCertificate certificate) {
    return RemoteError(Case::tlsCertificateApproval, std::move(certificate));
}

// Rethrows the stored exception to learn its type, as an exception_ptr gives no direct access to
// the object. The pointer must not be null, because std::rethrow_exception requires a real
// exception.
bool RemoteError::holds(const std::exception_ptr& error, Case errorCase) {
    try {
        std::rethrow_exception(error);
    } catch (const RemoteError& caught) {
        // Only the case is compared; a host key approval matches whether or not the key had
        // changed.
        return caught.errorCase() == errorCase;
    } catch (...) {
        // An exception of another type counts as no match and goes no further.
        return false;
    }
}

// The names repeat the enumerators' spelling and go into diagnosticText(), so a new case needs an
// entry here as well as in messageFor().
std::string_view RemoteError::caseName(Case errorCase) {
    switch (errorCase) {
    case Case::hostKeyApproval:
        return "hostKeyApproval";
    case Case::tlsCertificateApproval:
        return "tlsCertificateApproval";
    case Case::disconnected:
        return "disconnected";
    case Case::timedOut:
        return "timedOut";
    case Case::permissionDenied:
        return "permissionDenied";
    case Case::fileNotFound:
        return "fileNotFound";
    case Case::invalidResponse:
        return "invalidResponse";
    case Case::credentialsMissing:
        return "credentialsMissing";
    case Case::authenticationFailed:
        return "authenticationFailed";
    case Case::invalidPrivateKey:
        return "invalidPrivateKey";
    case Case::unsupportedFile:
        return "unsupportedFile";
    case Case::tlsCertificateInvalid:
        return "tlsCertificateInvalid";
    case Case::tlsRequired:
        return "tlsRequired";
    case Case::ftpCommandUnsupported:
        return "ftpCommandUnsupported";
    case Case::resumeUnsupported:
        return "resumeUnsupported";
    case Case::unrequestableName:
        return "unrequestableName";
    case Case::unreachable:
        return "unreachable";
    case Case::tooManyConnections:
        return "tooManyConnections";
    }
    return "unknown";
}

std::string_view RemoteError::message() const {
    // The payload is looked at first because one case has two messages: with changed set the user
    // is warned that the identity differs, otherwise asked to verify a new fingerprint.
    if (const auto* approval = hostKeyApprovalPayload(); approval != nullptr && approval->changed) {
        return hostKeyChangedMessage;
    }
    return messageFor(case_);
}

// Literals have static storage, so the pointer stays valid even after the error is gone, and
// nothing is allocated in this noexcept function.
const char* RemoteError::what() const noexcept {
    // Every message is a string literal, so its data is NUL-terminated.
    return message().data();
}

// A timeout gives "RemoteError.timedOut", and a changed host key gives
// "RemoteError.hostKeyApproval changed=true".
std::string RemoteError::diagnosticText() const {
    std::string text = "RemoteError." + std::string(caseName(case_));
    if (const auto* approval = hostKeyApprovalPayload()) {
        // Only the flag is written; the key and its fingerprint stay out of the diagnostic text.
        text += approval->changed ? " changed=true" : " changed=false";
    } else if (const auto* approved = certificate()) {
        // Unlike an SSH key's, a certificate's fingerprint is included.
        text += " SHA256=" + approved->sha256Fingerprint();
    }
    return text;
}

} // namespace quillmere
