#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/RemoteSession.h"
#include "QuillmereSFTP/SFTPPacket.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace quillmere {

class ChannelControl;
class SFTPClient;
class SFTPDiagnostics;
class SFTPReadObserver;

// A file opened for reading on an SFTP session. Reads go out at once and complete on the connection's I/O
// thread, so a whole window of pieces can be in flight; a failed read's future carries the mapped error
// and its failure line is already written. The reader holds the connection but not its session: once the
// session is released or aborted, reads fail as disconnected.
//
// Two round trips a file are saved: the first attributes() takes the answer to a STAT sent together with the
// OPEN (`opened`), and close() does not wait for the server's answer. The server answers a connection's
// requests in order, so that STAT tells what one sent after the handle came back would; and a handle that
// was only read from loses nothing by being released a moment later, behind whatever the caller asks next.
class SFTPReader final : public RemoteReadableFile {
public:
    SFTPReader(std::shared_ptr<SFTPClient> sftp, Bytes handle, std::shared_ptr<ChannelControl> control,
               std::shared_ptr<SFTPDiagnostics> diagnostics, std::string path,
               std::future<sftp::Attributes> opened = {});

    bool supportsConcurrentReads() const override { return true; }
    std::future<Bytes> read(std::uint64_t offset, std::uint32_t length) override;
    RemoteFileVersion attributes(std::stop_token stop = {}) override;
    void close() noexcept override;

private:
    // The answer asked for with the opening, once; an invalid future after that.
    std::future<sftp::Attributes> takeOpenedAttributes();

    const std::shared_ptr<SFTPClient> sftp_;
    const Bytes handle_;
    const std::shared_ptr<ChannelControl> control_;
    const std::shared_ptr<SFTPDiagnostics> diagnostics_;
    const std::string path_;
    const std::shared_ptr<SFTPReadObserver> readFailures_;
    std::mutex openedMutex_;
    std::future<sftp::Attributes> opened_; // taken by the first attributes(), under the mutex
    std::atomic<bool> closed_{false};
};

} // namespace quillmere
