#pragma once

#include "QuillmereCore/FileDescriptor.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace quillmere {

class ConnectionChannel;

struct TCPConnection {
    FileDescriptor socket;
    std::string numericHost;   // the address connected to, without brackets: what SSH is told
    std::string remoteAddress; // "127.0.0.1:22", "[::1]:22": for the log
};

// Resolves the host and connects to each address in turn until one answers, within `limit` for the
// connects. The socket has SO_KEEPALIVE and TCP_NODELAY. The name lookup runs on a thread of its own, so
// that cutting `channel` ends the wait at once even while the resolver is stuck. Throws
// NameResolutionError, ConnectError (every address with its error), or SystemCallError ECANCELED when
// the channel was cut.
TCPConnection connectTCP(const std::string& host, std::uint16_t port, const ConnectionChannel& channel,
                         std::chrono::nanoseconds limit);

} // namespace quillmere
