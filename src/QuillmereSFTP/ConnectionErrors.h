#pragma once

#include "QuillmereCore/DiagnosticError.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {

// The errors of the layers beneath an SFTP session: the SSH client, the SSH transport, system calls, name
// resolution and the TCP connect. Each describes itself in its family's form for the failure line; the
// failure mapping turns them into RemoteError. None carries a secret or the library's own detail text.

// What the SSH client reports about channels and authentication.
class SSHClientError : public std::exception, public DiagnosticError {
public:
    enum class Case {
        channelOpenFailed,
        passwordAuthenticationUnavailable,  // the server offers no password authentication
        publicKeyAuthenticationUnavailable, // the server offers no public-key authentication
        allAuthenticationOptionsFailed,     // the server rejected what was offered
    };

    explicit SSHClientError(Case errorCase) : case_(errorCase) {}
    Case errorCase() const { return case_; }

    const char* what() const noexcept override { return "SSH client error"; }
    std::string diagnosticText() const override;

private:
    Case case_;
};

// A failure of the SSH transport: the handshake, the key exchange, or the packet stream.
class SSHTransportError : public std::exception, public DiagnosticError {
public:
    enum class Kind {
        sessionSetup,       // the SSH library refused a setting
        handshake,          // identification, key exchange or the first packets failed
        hostKeyUnavailable, // the server's host key could not be read after the key exchange
        authenticationExchange,
        channelStream, // reading or writing the SFTP channel failed
    };

    explicit SSHTransportError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }

    const char* what() const noexcept override { return "SSH transport error"; }
    std::string diagnosticText() const override;

private:
    Kind kind_;
};

// A failed system call with its errno.
class SystemCallError : public std::exception, public DiagnosticError {
public:
    SystemCallError(std::string call, int error) : call_(std::move(call)), error_(error) {}
    int error() const { return error_; }
    const std::string& call() const { return call_; }

    const char* what() const noexcept override { return "system call failed"; }
    // "SystemCallError errno=111 (Connection refused)".
    std::string diagnosticText() const override;

private:
    std::string call_;
    int error_;
};

// The resolver does not know the host.
class NameResolutionError : public std::exception, public DiagnosticError {
public:
    NameResolutionError(std::string host, std::uint16_t port, int code)
        : host_(std::move(host)), port_(port), code_(code) {}
    int code() const { return code_; }

    const char* what() const noexcept override { return "host not found"; }
    // "DNS UnknownHost host=<host> port=<port> getaddrinfo=<code>".
    std::string diagnosticText() const override;

private:
    std::string host_;
    std::uint16_t port_;
    int code_;
};

// Connecting failed on every resolved address, each with its own error, in the order they were tried.
class ConnectError : public std::exception, public DiagnosticError {
public:
    using Attempt = std::pair<std::string, std::exception_ptr>;
    explicit ConnectError(std::vector<Attempt> attempts) : attempts_(std::move(attempts)) {}
    const std::vector<Attempt>& attempts() const { return attempts_; }

    const char* what() const noexcept override { return "connection failed"; }
    // "ConnectError; 127.0.0.1:22: SystemCallError errno=111 (Connection refused); ...".
    std::string diagnosticText() const override;

private:
    std::vector<Attempt> attempts_;
};

} // namespace quillmere
