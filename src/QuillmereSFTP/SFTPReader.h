#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/RemoteSession.h"

#include <atomic>
#include <memory>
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
class SFTPReader final : public RemoteReadableFile {
public:
    SFTPReader(std::shared_ptr<SFTPClient> sftp, Bytes handle, std::shared_ptr<ChannelControl> control,
               std::shared_ptr<SFTPDiagnostics> diagnostics, std::string path);

    bool supportsConcurrentReads() const override { return true; }
    std::future<Bytes> read(std::uint64_t offset, std::uint32_t length) override;
    RemoteFileVersion attributes(std::stop_token stop = {}) override;
    void close() noexcept override;

private:
    const std::shared_ptr<SFTPClient> sftp_;
    const Bytes handle_;
    const std::shared_ptr<ChannelControl> control_;
    const std::shared_ptr<SFTPDiagnostics> diagnostics_;
    const std::string path_;
    const std::shared_ptr<SFTPReadObserver> readFailures_;
    std::atomic<bool> closed_{false};
};

} // namespace quillmere
