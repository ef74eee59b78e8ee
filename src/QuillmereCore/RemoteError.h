#pragma once

#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereCore/TLSCertificate.h"

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <variant>

namespace quillmere {

// The one error that leaves a protocol client (beside CancellationError). what() is the user message;
// diagnosticText() never carries a key, a fingerprint of an SSH key, a path, a user name or a message.
class RemoteError : public std::exception, public DiagnosticError {
public:
    enum class Case {
        hostKeyApproval,
        tlsCertificateApproval,
        disconnected,
        timedOut,
        permissionDenied,
        fileNotFound,
        invalidResponse,
        credentialsMissing,
        authenticationFailed,
        invalidPrivateKey,
        unsupportedFile,
        tlsCertificateInvalid,
        tlsRequired,
        ftpCommandUnsupported,
        resumeUnsupported,
        // The client cannot put the item's path into a request at all (an FTP name holding a control
        // character): no retry can help.
        unrequestableName,
        // No connection could be made at all: nothing listens on the port, the host refuses or cannot be
        // reached, or its name does not resolve. Retried like a lost connection.
        unreachable,
        // The server refused a login while other sessions with the same credentials were logged in: its
        // limit of sessions, not a wrong password. Retried once a session closes.
        tooManyConnections,
    };
    static constexpr std::array<Case, 18> allCases{Case::hostKeyApproval,      Case::tlsCertificateApproval,
                                                   Case::disconnected,         Case::timedOut,
                                                   Case::permissionDenied,     Case::fileNotFound,
                                                   Case::invalidResponse,      Case::credentialsMissing,
                                                   Case::authenticationFailed, Case::invalidPrivateKey,
                                                   Case::unsupportedFile,      Case::tlsCertificateInvalid,
                                                   Case::tlsRequired,          Case::ftpCommandUnsupported,
                                                   Case::resumeUnsupported,    Case::unrequestableName,
                                                   Case::unreachable,          Case::tooManyConnections};

    // What the user must approve before an SSH connection can go on.
    struct HostKeyApproval {
        std::string key;         // the server's key as one public-key line, as a profile saves it
        std::string fingerprint; // what the user is shown to identify the key
        bool changed = false;    // the profile held another key
        friend bool operator==(const HostKeyApproval&, const HostKeyApproval&) = default;
    };

    // A case without payload. Throws std::invalid_argument for hostKeyApproval and tlsCertificateApproval,
    // which need theirs: use the factories below.
    explicit RemoteError(Case errorCase);

    static RemoteError hostKeyApproval(std::string key, std::string fingerprint, bool changed);
    static RemoteError tlsCertificateApproval(TLSCertificate certificate);
    static RemoteError disconnected() { return RemoteError(Case::disconnected); }
    static RemoteError timedOut() { return RemoteError(Case::timedOut); }
    static RemoteError permissionDenied() { return RemoteError(Case::permissionDenied); }
    static RemoteError fileNotFound() { return RemoteError(Case::fileNotFound); }
    static RemoteError invalidResponse() { return RemoteError(Case::invalidResponse); }
    static RemoteError credentialsMissing() { return RemoteError(Case::credentialsMissing); }
    static RemoteError authenticationFailed() { return RemoteError(Case::authenticationFailed); }
    static RemoteError invalidPrivateKey() { return RemoteError(Case::invalidPrivateKey); }
    static RemoteError unsupportedFile() { return RemoteError(Case::unsupportedFile); }
    static RemoteError tlsCertificateInvalid() { return RemoteError(Case::tlsCertificateInvalid); }
    static RemoteError tlsRequired() { return RemoteError(Case::tlsRequired); }
    static RemoteError ftpCommandUnsupported() { return RemoteError(Case::ftpCommandUnsupported); }
    static RemoteError resumeUnsupported() { return RemoteError(Case::resumeUnsupported); }
    static RemoteError unrequestableName() { return RemoteError(Case::unrequestableName); }
    static RemoteError unreachable() { return RemoteError(Case::unreachable); }
    static RemoteError tooManyConnections() { return RemoteError(Case::tooManyConnections); }

    Case errorCase() const { return case_; }
    static std::string_view caseName(Case errorCase);
    // Whether `error` is a RemoteError of that case.
    static bool holds(const std::exception_ptr& error, Case errorCase);

    // The payloads; nullptr for every other case.
    const HostKeyApproval* hostKeyApprovalPayload() const { return std::get_if<HostKeyApproval>(&payload_); }
    const TLSCertificate* certificate() const { return std::get_if<TLSCertificate>(&payload_); }

    // The user message.
    std::string_view message() const;
    const char* what() const noexcept override;
    std::string diagnosticText() const override;

    // Same case and, for the two approval cases, equal payloads.
    friend bool operator==(const RemoteError& a, const RemoteError& b) {
        return a.case_ == b.case_ && a.payload_ == b.payload_;
    }

private:
    using Payload = std::variant<std::monostate, HostKeyApproval, TLSCertificate>;
    RemoteError(Case errorCase, Payload payload);

    Case case_;
    Payload payload_;
};

} // namespace quillmere
