#pragma once

#include <memory>
#include <mutex>

namespace quillmere {

class ConnectionChannel;
class SFTPDiagnostics;

// The switch of one SFTP connection, shared by the connect routine, the session and every file opened from
// it. abort() cuts the connection: any thread, any time, any number of times, returning at once. Attaching
// and aborting are safe in either order: a channel attached after an abort is cut the moment it arrives.
class ChannelControl {
public:
    explicit ChannelControl(std::shared_ptr<SFTPDiagnostics> diagnostics);

    void attach(std::shared_ptr<ConnectionChannel> channel);
    void abort() noexcept;
    // Returns once the attached channel's socket has closed; at once when none is attached.
    void waitUntilClosed() const;

    bool aborted() const;
    std::shared_ptr<ConnectionChannel> channel() const;

private:
    const std::shared_ptr<SFTPDiagnostics> diagnostics_;
    mutable std::mutex mutex_;
    std::shared_ptr<ConnectionChannel> channel_;
    bool aborted_ = false;
};

} // namespace quillmere
