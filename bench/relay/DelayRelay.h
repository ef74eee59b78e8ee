#pragma once

#include "QuillmereCore/FileDescriptor.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <stop_token>
#include <string>

namespace quillmere::bench {

// Parses "HOST:PORT" where HOST is a loopback address (127.0.0.0/8 or "localhost"); anything else throws
// std::invalid_argument, so the relay can never be pointed off this machine.
sockaddr_in loopbackEndpoint(const std::string& text);

// Listens on 127.0.0.1 and relays each accepted connection to `target` through a DelayLink on a thread of
// its own.
class DelayRelay {
public:
    struct Options {
        std::uint16_t listenPort = 0; // 0: any free port (see port())
        sockaddr_in target{};
        std::chrono::nanoseconds delay{std::chrono::milliseconds(25)};
        std::size_t bufferLimit = 64 * 1024 * 1024;
    };

    explicit DelayRelay(Options options); // binds and listens; throws std::system_error
    std::uint16_t port() const { return port_; }

    // Accepts and relays until `stop` is requested, then ends every link and returns.
    void run(std::stop_token stop);

private:
    Options options_;
    FileDescriptor listener_;
    std::uint16_t port_ = 0;
};

} // namespace quillmere::bench
