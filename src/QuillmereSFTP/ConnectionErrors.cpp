/*
 * Builds the one-line texts by which connection errors describe themselves. Plain cases give fixed
 * names, the others add the errno, host or resolver code they hold, and ConnectError joins the
 * texts of its attempts in order.
 */
#include "QuillmereSFTP/ConnectionErrors.h"

#include <cstring>

namespace quillmere {

std::string SSHClientError::diagnosticText() const {
    switch (case_) {
    case Case::channelOpenFailed:
        return "SSHClientError.channelOpenFailed";
    case Case::passwordAuthenticationUnavailable:
        return "SSHClientError.passwordAuthenticationUnavailable";
    case Case::publicKeyAuthenticationUnavailable:
        return "SSHClientError.publicKeyAuthenticationUnavailable";
    case Case::allAuthenticationOptionsFailed:
        return "SSHClientError.allAuthenticationOptionsFailed";
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return "SSHClientError.unknown";
}

std::string SSHTransportError::diagnosticText() const {
    switch (kind_) {
    case Kind::sessionSetup:
        return "SSHTransportError.sessionSetup";
    case Kind::handshake:
        return "SSHTransportError.handshake";
    case Kind::hostKeyUnavailable:
        return "SSHTransportError.hostKeyUnavailable";
    case Kind::authenticationExchange:
        return "SSHTransportError.authenticationExchange";
    case Kind::channelStream:
        return "SSHTransportError.channelStream";
    }
    return "SSHTransportError.unknown";
}

std::string SystemCallError::diagnosticText() const {
    char buffer[256];
    // The GNU strerror_r returns its text, which may or may not be the buffer.
    const char* message = strerror_r(error_, buffer, sizeof buffer);
    // Copies the message while buffer still exists. The name in call_ is not included.
    return "SystemCallError errno=" + std::to_string(error_) + " (" + message + ")";
}

std::string NameResolutionError::diagnosticText() const {
    return "DNS UnknownHost host=" + host_ + " port=" + std::to_string(port_) +
           " getaddrinfo=" + std::to_string(code_);
}

std::string ConnectError::diagnosticText() const {
    std::string text = "ConnectError";
    // With no attempts the text is just "ConnectError".
    for (const auto& [address, error] : attempts_) {
        // The qualified name is needed because the member diagnosticText() hides the free function
        // that describes a stored exception.
        text += "; " + address + ": " + quillmere::diagnosticText(error);
    }
    return text;
}

} // namespace quillmere
