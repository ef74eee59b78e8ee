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
// Three round trips a file are saved: the first attributes() takes the answer to a STAT sent together with
// the OPEN (`opened`), a later one the answer to a STAT sent by prefetchAttributes() behind the last reads,
// and close() does not wait for the server's answer. The server answers a connection's requests in order, so
// such a STAT tells what one sent after the replies before it came back would; and a handle that was only
// read from loses nothing by being released a moment later, behind whatever the caller asks next.
//
// `wholeReadLength` is the longest read the server answers whole (SFTPSession decides it).
class SFTPReader final : public RemoteReadableFile {
public:
    SFTPReader(std::shared_ptr<SFTPClient> sftp, Bytes handle, std::shared_ptr<ChannelControl> control,
               std::shared_ptr<SFTPDiagnostics> diagnostics, std::string path, std::uint32_t wholeReadLength,
               std::future<sftp::Attributes> opened = {});

    bool supportsConcurrentReads() const override { return true; }
    std::uint32_t wholeReadLength() const override { return wholeReadLength_; }
    std::future<Bytes> read(std::uint64_t offset, std::uint32_t length) override;
    RemoteFileVersion attributes(std::stop_token stop = {}) override;
    void prefetchAttributes() override;
    void close() noexcept override;

private:
    // The answer asked for ahead, once; an invalid future after that.
    std::future<sftp::Attributes> takePrefetchedAttributes();

    const std::shared_ptr<SFTPClient> sftp_;
    const Bytes handle_;
    const std::shared_ptr<ChannelControl> control_;
    const std::shared_ptr<SFTPDiagnostics> diagnostics_;
    const std::string path_;
    const std::uint32_t wholeReadLength_;
    const std::shared_ptr<SFTPReadObserver> readFailures_;
    std::mutex prefetchedMutex_;
    // Asked for with the opening or by prefetchAttributes(); taken by the next attributes(), under the mutex.
    std::future<sftp::Attributes> prefetched_;
    std::atomic<bool> closed_{false};
};

} // namespace quillmere
