#pragma once

#include "QuillmereCore/RemoteFileVersion.h"
#include "QuillmereCore/RemoteSession.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace quillmere {

class FTPSSession;
class FTPSRequest;

// A remote file opened through an FTPS session. FTP streams a file from an offset to its end, so the reader
// keeps one running transfer and serves consecutive reads from it; a read anywhere else starts a new
// transfer at that offset (REST). One read at a time: supportsConcurrentReads() is false.
//
// A thread of the reader's own, started with the first read that does not take the file to its end, keeps
// the running transfer moving while the caller is busy with what it got: it receives ahead of the reads, in
// blocks the length of the last read, up to readAheadLimit bytes, so that a read where the last one ended
// usually takes a block that is there already, on its caller's thread, with no thread to wake. How far it
// reads ahead grows with what the transfer delivered, so a transfer started for one short read (a resume
// check) is not drained far for nothing. A first read that takes the file to its end (all of a small file)
// runs on its caller's thread instead, as do attributes() and close(). close() stops the transfer at once.
//
// A failed transfer fails the first read that needs a byte it did not deliver; the read after that starts a
// new transfer at the offset it asks for.
class FTPSReader final : public RemoteReadableFile {
public:
    static constexpr std::uint64_t readAheadLimit = 4 * 1024 * 1024;

    FTPSReader(std::shared_ptr<FTPSSession> session, std::string path, RemoteFileVersion version);
    ~FTPSReader() override;
    FTPSReader(const FTPSReader&) = delete;
    FTPSReader& operator=(const FTPSReader&) = delete;

    bool supportsConcurrentReads() const override { return false; }
    std::future<Bytes> read(std::uint64_t offset, std::uint32_t length) override;
    RemoteFileVersion attributes(std::stop_token stop = {}) override;
    void close() noexcept override;

    const std::string& path() const { return state_->path; }
    const RemoteFileVersion& version() const { return state_->version; }

private:
    struct Read {
        std::uint64_t number; // tells a caller's own read apart
        std::uint64_t offset;
        std::uint32_t length;
        std::promise<Bytes> promise;
    };
    // A read's outcome, kept until the lock is let go.
    struct Answer {
        std::promise<Bytes> promise;
        Bytes bytes;
        std::exception_ptr failure;
    };
    using Answers = std::deque<Answer>;

    // Everything the read-ahead thread touches, kept apart from the object that owns the thread, so that the
    // thread never holds the last reference to its owner.
    struct State {
        std::shared_ptr<FTPSSession> session;
        std::string path;
        RemoteFileVersion version;

        std::mutex mutex; // guards everything below
        std::condition_variable changed;
        bool closed = false;
        std::optional<RemoteFileVersion> openingVersion;
        // Reads that wait for bytes, in the order they were asked.
        std::deque<Read> waiting;
        std::uint64_t readsAsked = 0;
        bool threadStarted = false;
        // Whoever moves the running transfer (the read-ahead thread, or a first read on its caller's thread)
        // holds this; the transfer is touched by one of them at a time, without the lock.
        bool driving = false;
        // The running transfer: `nextOffset` is where the bytes ahead of the reads start. A transfer that
        // failed has no request left, but still answers reads from what it delivered.
        bool streaming = false;
        std::shared_ptr<FTPSRequest> request;
        std::uint64_t nextOffset = 0;
        std::uint64_t delivered = 0; // bytes the reads took from the transfer
        std::deque<Bytes> ahead;
        std::size_t aheadStart = 0; // bytes of ahead.front() already taken
        std::uint64_t aheadBytes = 0;
        std::uint32_t blockLength = 65'536; // the length of the last read
        bool ended = false;                 // the transfer delivered its last byte
        bool full = false;                  // reading ahead paused until the reads take half of it
        std::exception_ptr failure;         // how the transfer ended when it failed

        // The bytes of a read, when what the transfer delivered answers it now.
        std::optional<Bytes> takeLocked(std::uint64_t offset, std::uint32_t length);
        // Answers the waiting reads that can be answered, first to last.
        void answerLocked(Answers& answers);
        // How far to read ahead of the reads now.
        std::uint64_t aheadLimitLocked() const;
        // Whether the transfer should be moved on: a read waits, or reading ahead has room.
        bool hasWorkLocked() const;
        // One step for the first waiting read, or one block of reading ahead: starts the transfer the read
        // needs, fails the read with the transfer's failure, or receives more. Called while driving; lets go
        // of the lock meanwhile.
        void stepLocked(std::unique_lock<std::mutex>& lock, Answers& answers);
        // Forgets the running transfer; the next read starts a new one. The caller drops what it returns.
        std::shared_ptr<FTPSRequest> detachLocked();
        void drop(const std::shared_ptr<FTPSRequest>& request) noexcept;
        // The read-ahead thread.
        void readAhead();
        // Answers `number`, the first read waiting, on the caller's thread.
        void readHere(std::unique_lock<std::mutex>& lock, std::uint64_t number);
        void close() noexcept;
    };

    static void deliver(Answers& answers);

    std::shared_ptr<State> state_;
    std::mutex threadMutex_;
    std::thread readAheadThread_;
};

} // namespace quillmere
