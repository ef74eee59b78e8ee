#pragma once

#include "QuillmereCore/RemoteFileVersion.h"
#include "QuillmereCore/RemoteSession.h"

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace quillmere {

class FTPSSession;
class FTPSRequest;
class SerialQueue;

// A remote file opened through an FTPS session. FTP streams a file from an offset to its end, so the reader
// keeps one running download and serves consecutive reads from it; a read anywhere else starts a new
// transfer at that offset (REST). One read at a time: supportsConcurrentReads() is false.
//
// Reads run one after another on a thread of the reader's own, started with the first read; a first read
// that reaches the end of the file runs on its caller's thread instead, as do attributes() and close().
// close() stops a running read at once.
class FTPSReader final : public RemoteReadableFile {
public:
    FTPSReader(std::shared_ptr<FTPSSession> session, std::string path, RemoteFileVersion version);
    ~FTPSReader() override;
    FTPSReader(const FTPSReader&) = delete;
    FTPSReader& operator=(const FTPSReader&) = delete;

    bool supportsConcurrentReads() const override { return false; }
    std::future<Bytes> read(std::uint64_t offset, std::uint32_t length) override;
    RemoteFileVersion attributes(std::stop_token stop = {}) override;
    void close() noexcept override;

    // The blocking read behind read(): the same rules, on the caller's thread.
    Bytes readNow(std::uint64_t offset, std::uint32_t length, std::stop_token stop = {});

    const std::string& path() const { return state_->path; }
    const RemoteFileVersion& version() const { return state_->version; }

private:
    // Everything the read thread touches, kept apart from the object that owns the thread, so that the
    // thread never holds the last reference to its owner.
    struct State {
        std::shared_ptr<FTPSSession> session;
        std::string path;
        RemoteFileVersion version;
        std::mutex mutex;
        std::shared_ptr<FTPSRequest> request;
        std::uint64_t nextOffset = 0;
        bool closed = false;
        std::optional<RemoteFileVersion> openingVersion;

        Bytes read(std::uint64_t offset, std::uint32_t length, const std::stop_token& stop);
        RemoteFileVersion attributes(const std::stop_token& stop);
        void close() noexcept;
        // Moves the running transfer on while the caller handles the block it just got.
        void prefetch() noexcept;
        // Ends the running request if it is still `request`; a later read starts a new transfer.
        void drop(const std::shared_ptr<FTPSRequest>& request) noexcept;
        Bytes readFrom(const std::shared_ptr<FTPSRequest>& request, std::int64_t length,
                       const std::stop_token& stop);
    };

    std::shared_ptr<State> state_;
    std::mutex queueMutex_;
    std::unique_ptr<SerialQueue> queue_;
};

} // namespace quillmere
