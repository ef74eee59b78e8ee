#pragma once

#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/TLSCertificate.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace quillmere {

// The one failure of an FTPS request: what the transfer layer knew when it failed. Requests decide their
// retries and certificate questions on it; the session, the reader and the connection turn it into a
// RemoteError (remoteError()) before it leaves the FTPS client.
class FTPRequestError : public std::exception, public DiagnosticError {
public:
    // libcurl result code; 0 when the error reports an unwanted FTP reply alone.
    std::int32_t code = 0;
    // Last FTP reply code of the request; 0 when none was received.
    std::int64_t response = 0;
    // Command names and reply codes only, never an argument.
    std::string protocolTrace;
    // The server's leaf certificate, for a refused certificate (code 60) that could be read.
    std::optional<TLSCertificate> certificate;
    // The certificate's DER is among the pins the request was made with.
    bool certificateWasApproved = false;
    // The transfer ran on the connection an earlier request of the session had used.
    bool connectionWasReused = false;
    // The server refused the login while another connection with the same credentials was logged in.
    bool refusedWhileLoggedIn = false;

    FTPRequestError() = default;
    FTPRequestError(std::int32_t code, std::int64_t response, std::string protocolTrace,
                    std::optional<TLSCertificate> certificate = std::nullopt,
                    bool certificateWasApproved = false, bool connectionWasReused = false);

    // A command the server answered with an unwanted reply.
    static FTPRequestError reply(std::int64_t response) { return FTPRequestError(0, response, ""); }

    // The certificate issue that an X.509 verification error stands for.
    static TLSCertificate::Issue issueForVerificationError(int verificationError);

    // Total: every error maps to one case, disconnected being the fallback.
    RemoteError remoteError() const;

    // The translated error's user message.
    const char* what() const noexcept override;
    // "libcurl code=<code> FTP reply=<response> protocol=[<trace>] translated=<RemoteError diagnostic>".
    std::string diagnosticText() const override;
};

// Runs `operation`, turning an FTPRequestError into its RemoteError; everything else passes unchanged.
template <typename Operation>
auto translatingRequestErrors(Operation&& operation) -> decltype(operation()) {
    try {
        return operation();
    } catch (const FTPRequestError& error) {
        throw error.remoteError();
    }
}

} // namespace quillmere
