#pragma once

#include "QuillmereSFTP/LibsshHandles.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quillmere {

class AuthenticationOffer;
class HostValidator;
class SFTPTransport;

// An SSH connection carried over a socket we connected ourselves. libssh gets a duplicate of the socket
// (ours stays with the connection's channel, which cuts it), reads no configuration file and no
// known-hosts file, and is told the address and the user name explicitly. Establishing it blocks the
// calling thread; cutting the socket makes every step fail at once.
class SSHConnection {
public:
    struct Parameters {
        int socket = -1;
        std::string numericHost;
        std::uint16_t port = 22;
        // libssh's own limit for each blocking step; longer than the caller's budget, which is what ends a
        // stuck attempt (by cutting the socket).
        std::chrono::nanoseconds libraryTimeout{};
    };

    // Key exchange, then the host-key check, then authentication: no credential leaves the machine before
    // the host key has been accepted.
    static SSHConnection establish(const Parameters& parameters, const HostValidator& validator,
                                   const AuthenticationOffer& offer);

    // Opens a session channel with the "sftp" subsystem and hands the connection over as the byte stream
    // of an SFTP client, whose I/O thread owns it from then on.
    std::unique_ptr<SFTPTransport> openSFTP() &&;

private:
    explicit SSHConnection(SSHSessionHandle session) : session_(std::move(session)) {}

    SSHSessionHandle session_;
};

// Whether this processor has AES instructions, which make AES-GCM the cheapest cipher on both ends.
bool processorHasAESInstructions();

} // namespace quillmere
