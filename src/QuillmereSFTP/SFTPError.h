#pragma once

#include "QuillmereCore/DiagnosticError.h"

#include <cstdint>
#include <string>

namespace quillmere {

// A failure of the SFTP layer: an error status from the server, a reply that breaks the protocol, or a
// channel that can no longer carry requests. Never leaves the client: the failure mapping turns it into a
// RemoteError. what() and diagnosticText() are the same secret-free text ("SFTPError.status=SSH_FX_EOF").
class SFTPError : public std::exception, public DiagnosticError {
public:
    enum class Case {
        status,             // the server answered with an error status
        malformedPacket,    // a reply whose body does not parse
        unexpectedReply,    // a reply of the wrong type, or for no request that is waiting
        oversizedPacket,    // a length field beyond what any request can produce
        unsupportedVersion, // the server does not speak version 3
        connectionClosed,   // the channel was cut or closed before the reply came
        invalidHandle,      // the file was closed already
        subsystemRefused,   // the server would not start its SFTP subsystem
    };

    static SFTPError status(std::uint32_t code);
    static SFTPError malformedPacket(std::uint8_t type);
    static SFTPError unexpectedReply(std::uint8_t type);
    static SFTPError oversizedPacket(std::uint32_t length);
    static SFTPError unsupportedVersion(std::uint32_t version);
    static SFTPError connectionClosed() { return SFTPError(Case::connectionClosed, 0); }
    static SFTPError invalidHandle() { return SFTPError(Case::invalidHandle, 0); }
    static SFTPError subsystemRefused() { return SFTPError(Case::subsystemRefused, 0); }

    Case errorCase() const { return case_; }
    // The status code for `status`, the packet type, length or version for the cases that carry one.
    std::uint32_t value() const { return value_; }

    const char* what() const noexcept override { return text_.c_str(); }
    std::string diagnosticText() const override { return text_; }

private:
    SFTPError(Case errorCase, std::uint32_t value);

    Case case_;
    std::uint32_t value_;
    std::string text_;
};

} // namespace quillmere
