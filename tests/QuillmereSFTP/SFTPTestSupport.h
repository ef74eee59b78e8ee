#pragma once

#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereSFTP/SFTPLogSink.h"
#include "QuillmereSFTP/SFTPTransport.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmere {
class ChannelControl;
class ConnectionChannel;
class SFTPDiagnostics;
class SFTPSession;
} // namespace quillmere

namespace quillmere::testing {

class SFTPTestPeer;

// Keeps every record the diagnostics write, for checks on exact lines.
class RecordingLogSink final : public SFTPLogSink {
public:
    struct Record {
        LogLevel level;
        std::string message;
        std::string file;
        std::string function;
    };

    void write(LogLevel level, std::string_view message, const std::source_location& location) override;

    std::vector<Record> records() const;
    std::vector<std::string> messages() const;
    // Records whose message contains `text`.
    std::vector<Record> matching(std::string_view text) const;
    // Waits until a record's message contains `text`, at most `limit`; whether one does. For lines written
    // on another thread after what the test saw happen (the connection's own end after its reads failed).
    bool waitForMatching(std::string_view text, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable written_;
    std::vector<Record> records_;
};

// A plain socket as the SFTP byte stream: what the libssh channel is in the application.
class SocketTransport final : public SFTPTransport {
public:
    explicit SocketTransport(int socket) : socket_(socket) {}
    Received receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override;
    std::size_t send(std::span<const std::uint8_t> data) override;
    short pollEvents(bool outputPending) override;

private:
    int socket_;
};

// A profile that passes validation, for the diagnostics' first line.
ConnectionProfile testProfile();

// A session over an in-process peer, assembled the way a connection attempt assembles one, with the
// diagnostics at the stage "ready".
struct PeerConnection {
    explicit PeerConnection(SFTPTestPeer& peer, std::chrono::nanoseconds timeout = std::chrono::seconds(30));

    std::shared_ptr<RecordingLogSink> log;
    std::shared_ptr<SFTPDiagnostics> diagnostics;
    std::shared_ptr<ChannelControl> control;
    std::shared_ptr<ConnectionChannel> channel;
    std::shared_ptr<SFTPSession> session;
};

} // namespace quillmere::testing
