#pragma once

#include "QuillmereCore/RemoteSession.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace quillmere {

class ChannelControl;
class ConnectionChannel;
class DeadlineService;
class SFTPClient;
class SFTPDiagnostics;
class SFTPTransport;

// The SFTP implementation of RemoteSession on an open SFTP channel. Holds no mutable state: any number of
// operations may run at once from any threads, each one request (or a few, for a listing) multiplexed on
// the one channel. A cancelled caller, a deadline, abort(), close() or the release of the session cuts the
// connection for the session and every file opened from it.
class SFTPSession final : public RemoteSession {
public:
    // `readLimit`, where the server announced its limits, is the answer to SFTPClient::readLimit().
    SFTPSession(std::shared_ptr<SFTPClient> sftp, std::shared_ptr<ChannelControl> control,
                std::shared_ptr<SFTPDiagnostics> diagnostics,
                std::shared_future<std::uint64_t> readLimit = {});
    ~SFTPSession() override;

    std::string canonicalPath(const std::string& path, std::stop_token stop = {}) override;
    // Fails as a whole on a name that is not one (empty, or holding "/" or NUL).
    std::vector<RemoteEntry> listDirectory(const std::string& path, std::stop_token stop = {}) override;
    // Leaves out, and counts, the items whose names are not UTF-8 text or are not names at all.
    RemoteFolderListing listFolder(const std::string& path, std::stop_token stop = {}) override;
    RemoteEntry attributes(const std::string& path, std::stop_token stop = {}) override;
    std::shared_ptr<RemoteReadableFile> openFile(const std::string& path, std::stop_token stop = {}) override;
    bool supportsConcurrentRequests() const override { return true; }
    void abort() noexcept override;
    void close() noexcept override;

private:
    template <class Work>
    auto perform(const std::string& label, const std::stop_token& stop, Work&& work);
    RemoteFolderListing listing(const std::string& path, const std::stop_token& stop,
                                bool leaveOutUnreadable);
    // The longest read this server answers whole (RemoteReadableFile::wholeReadLength).
    std::uint32_t wholeReadLength() const;

    const std::shared_ptr<SFTPClient> sftp_;
    const std::shared_ptr<ChannelControl> control_;
    const std::shared_ptr<SFTPDiagnostics> diagnostics_;
    const std::shared_future<std::uint64_t> readLimit_;
};

// Starts the SFTP client of a connection on its transport (the channel's socket is attached already), runs
// the version handshake, asks a server that announces its limits for them (answered by the time the first
// file opens, without a round trip of its own) and returns the session. `timeout` is each request's limit;
// `deadlines` the process's service when null. Throws the raw failure of the handshake (the caller maps it).
std::shared_ptr<SFTPSession>
startSFTPSession(std::unique_ptr<SFTPTransport> transport, std::shared_ptr<ConnectionChannel> channel,
                 std::shared_ptr<ChannelControl> control, std::shared_ptr<SFTPDiagnostics> diagnostics,
                 std::chrono::nanoseconds timeout, DeadlineService* deadlines = nullptr);

} // namespace quillmere
