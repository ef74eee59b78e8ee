/*
 * Runs a small TCP server inside the test process. One thread accepts connections and gives each
 * its own thread, which runs the script and then closes the socket. A single stop token, requested
 * by the destructor, ends the accept loop and reaches the scripts too.
 */
#include "FTPSScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace quillmere::testing {

FTPSScriptedPeer::FTPSScriptedPeer(Script script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so the system picks a free one and getsockname reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this, script = std::move(script)](std::stop_token stop) {
        std::vector<std::jthread> sessions;
        while (!stop.stop_requested()) {
            pollfd ready{listener_, POLLIN, 0};
            // The 20 ms limit lets the loop notice a stop request when nobody connects.
            if (::poll(&ready, 1, 20) <= 0) {
                continue;
            }
            const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0) {
                continue;
            }
            ++accepted_;
            // The session vector belongs to the accept thread, so leaving the loop joins each
            // session before that thread ends.
            sessions.emplace_back([socket, script, stop] {
                script(socket, stop);
                ::close(socket);
            });
        }
    });
}

// Joining comes first, so the listener is not closed while the accept loop still polls it.
FTPSScriptedPeer::~FTPSScriptedPeer() {
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
}

// Received bytes are discarded, and the script returns when the client disconnects.
void FTPSScriptedPeer::stayQuiet(int socket, std::stop_token stop) {
    char buffer[4096];
    while (!stop.stop_requested()) {
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, 20) > 0 && ::recv(socket, buffer, sizeof buffer, 0) <= 0) {
            return;
        }
    }
}

void FTPSScriptedPeer::sendAll(int socket, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE that
        // would end the process.
        const ssize_t sent = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
}

} // namespace quillmere::testing
