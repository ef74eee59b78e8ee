#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>

namespace quillmere::testing {

// A TCP listener on 127.0.0.1 that plays a script on each connection it accepts, for what a real FTP
// server cannot be made to do: stay silent, or send malformed or oversized replies.
class FTPSScriptedPeer {
public:
    using Script = std::function<void(int socket, std::stop_token stop)>;

    explicit FTPSScriptedPeer(Script script);
    ~FTPSScriptedPeer();
    FTPSScriptedPeer(const FTPSScriptedPeer&) = delete;
    FTPSScriptedPeer& operator=(const FTPSScriptedPeer&) = delete;

    std::uint16_t port() const { return port_; }
    int acceptedConnections() const { return accepted_.load(); }

    // Scripts.
    static void stayQuiet(int socket, std::stop_token stop);
    static void sendAll(int socket, std::string_view text);

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::jthread thread_;
};

} // namespace quillmere::testing
