#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereSFTP/SFTPPacket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace quillmere {

class ConnectionChannel;
class DeadlineService;
class SFTPDiagnostics;
class SFTPTransport;

// Turns the failure of one read into the error its caller receives (and writes its failure line), on the
// I/O thread. Reads report through it so that a future returned by a file already carries the mapped error;
// a close that nobody waits for reports its failure through it too (with offset and length 0).
class SFTPReadObserver {
public:
    virtual ~SFTPReadObserver() = default;
    virtual std::exception_ptr readFailed(const std::exception_ptr& raw, std::uint64_t offset,
                                          std::uint32_t length) noexcept = 0;
};

// One entry of a NAME reply.
struct SFTPName {
    std::string filename;
    sftp::Attributes attributes;
};

// The names of one READDIR reply; `end` when the server signalled the end of the folder instead.
struct SFTPNameBatch {
    std::vector<SFTPName> names;
    bool end = false;
    // The bytes the names took in the reply (each with its long name and attributes).
    std::size_t byteCount = 0;
};

// The SFTP version 3 client of one connection. One I/O thread owns the transport: callers on any thread
// submit requests, which go out tagged with a request identifier and complete, in whatever order the
// server answers, through futures that the I/O thread fulfils. Any number may be in flight.
//
// Time limit: a request may wait `timeout` after it has become the oldest one outstanding (or since it was
// sent, when none was outstanding before it). So a slow but steady link never times out however many
// requests queue behind each other, while a stalled one fails within `timeout` of its last reply: the oldest
// request then fails with RemoteError timedOut, the connection is cut through `abortConnection`, and the rest
// fail as closed.
//
// When the channel is cut (abort, close, a deadline, a protocol fault) the I/O thread fails every
// outstanding request at once and ends; later requests fail at once without being sent.
class SFTPClient {
public:
    struct Options {
        std::chrono::nanoseconds timeout = std::chrono::seconds(30);
        std::shared_ptr<SFTPDiagnostics> diagnostics;
        // Cuts the connection (the control's abort()) when a deadline passes or the server breaks the
        // protocol.
        std::function<void()> abortConnection;
        DeadlineService* deadlines = nullptr; // the shared service when null
    };

    SFTPClient(std::unique_ptr<SFTPTransport> transport, std::shared_ptr<ConnectionChannel> channel,
               Options options);
    ~SFTPClient();
    SFTPClient(const SFTPClient&) = delete;
    SFTPClient& operator=(const SFTPClient&) = delete;

    // INIT, then the server's VERSION; fails unless the server speaks version 3. Yields the names of the
    // extensions the server announces.
    std::future<std::vector<std::string>> initialize();

    std::future<std::vector<SFTPName>> realpath(std::string_view path);
    std::future<Bytes> openDirectory(std::string_view path);
    std::future<SFTPNameBatch> readDirectory(const Bytes& handle);
    std::future<sftp::Attributes> stat(std::string_view path);
    std::future<Bytes> open(std::string_view path, std::uint32_t flags);
    // The bytes of the DATA reply; empty at the end of the file. `length` above sftp::maximumReadLength
    // asks for that maximum: the caller asks again for the rest, as for any short read.
    std::future<Bytes> read(const Bytes& handle, std::uint64_t offset, std::uint32_t length,
                            std::shared_ptr<SFTPReadObserver> observer = nullptr);
    std::future<void> close(const Bytes& handle, std::shared_ptr<SFTPReadObserver> observer = nullptr);
    // The longest read the server answers whole, as its limits extension (sftp::limitsExtension) states it;
    // 0 where it states none. Only for a server that announces the extension.
    std::future<std::uint64_t> readLimit();

    // Whether the I/O thread has ended (the channel was cut or lost).
    bool isClosed() const;

private:
    enum class Reply { handle, status, name, attributes, data, directoryNames, limits };

    struct Pending {
        Reply reply;
        std::variant<std::promise<void>, std::promise<Bytes>, std::promise<sftp::Attributes>,
                     std::promise<std::vector<SFTPName>>, std::promise<SFTPNameBatch>,
                     std::promise<std::uint64_t>>
            promise;
        std::shared_ptr<SFTPReadObserver> observer;
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
    };

    template <class Value, class WriteBody>
    std::future<Value> submit(sftp::PacketType type, Reply reply, WriteBody&& writeBody,
                              std::shared_ptr<SFTPReadObserver> observer = nullptr, std::uint64_t offset = 0,
                              std::uint32_t length = 0);

    void run();
    void loop();
    // Moves submitted requests to the write buffer; returns whether replies are awaited.
    bool takeOutbox();
    void sendPending();
    void receive();
    void processPackets();
    void handlePacket(std::span<const std::uint8_t> packet);
    void handleVersion(sftp::PacketReader& reader);
    void complete(Pending& pending, std::uint8_t type, sftp::PacketReader& reader);
    void armDeadline();
    void checkDeadline();
    void finish(const std::exception_ptr& fault, const std::exception_ptr& streamError);
    static void fail(Pending& pending, const std::exception_ptr& error) noexcept;
    std::uint64_t sequenceFor(std::uint32_t id) const;

    const std::unique_ptr<SFTPTransport> transport_;
    const std::shared_ptr<ConnectionChannel> channel_;
    const Options options_;
    DeadlineService& deadlines_;

    // Shared with submitting threads.
    mutable std::mutex mutex_;
    Bytes outbox_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t nextSequence_ = 1;
    std::chrono::nanoseconds oldestSince_{0};
    std::optional<std::promise<std::vector<std::string>>> versionPromise_;
    bool closed_ = false;

    // Deadline wake-ups from the service.
    struct DeadlineSignal {
        std::atomic<bool> fired{false};
        std::shared_ptr<ConnectionChannel> channel;
    };
    const std::shared_ptr<DeadlineSignal> deadlineSignal_;

    // I/O thread only.
    Bytes writeBuffer_;
    std::size_t writeOffset_ = 0;
    std::unique_ptr<std::uint8_t[]> receiveBuffer_;
    std::size_t receiveBegin_ = 0;
    std::size_t receiveEnd_ = 0;
    bool versionReceived_ = false;
    bool deadlineArmed_ = false;
    std::uint64_t deadlineToken_ = 0;
    std::optional<std::uint64_t> timedOutSequence_;

    std::thread thread_;
};

} // namespace quillmere
