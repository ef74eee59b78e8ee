#pragma once

#include "FTPSScriptedPeer.h"
#include "QuillmereCore/Bytes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

// A loopback FTP server with explicit TLS that answers control commands, for replies no real server can be
// made to send: `answer` gives the reply to a command line (without its CR LF), or none for the usual one
// (login, PWD, CWD, TYPE, FEAT with MDTM and SIZE but no MLST, SIZE of 18 bytes; 502 for anything else).
// It serves no data connections: commands only. Its certificate is made afresh; approve certificateDER() in
// the profile.
class FTPSCommandPeer {
public:
    using Answer = std::function<std::optional<std::string>(std::string_view command)>;

    explicit FTPSCommandPeer(Answer answer = {});
    ~FTPSCommandPeer();
    FTPSCommandPeer(const FTPSCommandPeer&) = delete;
    FTPSCommandPeer& operator=(const FTPSCommandPeer&) = delete;

    std::uint16_t port() const { return peer_->port(); }
    const Bytes& certificateDER() const { return certificateDER_; }
    // The commands received after the TLS handshake, over every connection, in the order they came.
    std::vector<std::string> commands() const;

private:
    struct TLS;

    void serve(int socket, std::stop_token stop);
    std::string reply(std::string_view command) const;

    Answer answer_;
    Bytes certificateDER_;
    std::unique_ptr<TLS> tls_;
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    // Last: its connections end before what they use goes.
    std::unique_ptr<FTPSScriptedPeer> peer_;
};

} // namespace quillmere::testing
