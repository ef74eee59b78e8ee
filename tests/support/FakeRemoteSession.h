#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/Date.h"
#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereCore/RemoteSession.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// An in-memory server behind the remote interfaces, for tests of everything above the protocol clients.
//
//     auto server = std::make_shared<FakeRemoteServer>();
//     server->addFile("/pub/a.bin", bytesOf("hello"));
//     server->setMaximumReadLength(2);                          // short reads
//     server->fail(FakeOperation::listDirectory, "/pub", RemoteError::timedOut());
//     auto gate = server->blockRead("/pub/a.bin");              // reads wait until gate->release()
//     RemoteConnector connect = server->connector();
//
// The fake keeps the interface's contract: abort() or close() of a session fails every call that waits and
// every later call of the session and its files with RemoteError disconnected; a stop request fails a waiting
// call with CancellationError. Reads are answered on one responder thread of the server, never on the
// caller's, so a caller that overlaps reads of a file without concurrent-read support is caught: the fake
// reports it as a test failure (ADD_FAILURE), as it does a read that goes back before the end of the
// previous one.
namespace quillmere::testing {

enum class FakeOperation {
    connect,
    canonicalPath,
    listDirectory,
    attributes,
    openFile,
    read,
    fileAttributes, // RemoteReadableFile::attributes
};

namespace detail {
struct FakeRemoteState;
struct FakeResponder;
struct FakeSessionState;
struct FakeFileState;
struct FakeSessionRegistry;
} // namespace detail

// A point where matching calls wait until the test releases them.
class FakeGate {
public:
    explicit FakeGate(std::weak_ptr<detail::FakeRemoteState> state);

    // Lets every waiting and every later matching call through.
    void release();
    bool isReleased() const;
    // How many calls have reached the gate so far.
    std::size_t arrivals() const;
    // Waits until at least `count` calls have reached the gate; false when the timeout passes first.
    bool waitForArrivals(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

private:
    friend struct detail::FakeRemoteState;
    friend class FakeRemoteServer;
    // Weak: the server's state keeps its gates.
    std::weak_ptr<detail::FakeRemoteState> state_;
    std::function<void()> onRelease_;
    bool released_ = false; // guarded by the server's mutex
    std::size_t arrivals_ = 0;
};

struct FakeReadRecord {
    std::string path;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    friend bool operator==(const FakeReadRecord&, const FakeReadRecord&) = default;
};

class FakeRemoteSession;

class FakeRemoteServer {
public:
    // `homeDirectory` is where "." and relative paths start.
    explicit FakeRemoteServer(std::string homeDirectory = "/");
    ~FakeRemoteServer();
    FakeRemoteServer(const FakeRemoteServer&) = delete;
    FakeRemoteServer& operator=(const FakeRemoteServer&) = delete;

    // The tree. Paths are absolute; missing parent folders are created. Adding over an item replaces it.
    void addDirectory(const std::string& path, std::optional<Date> modificationDate = std::nullopt);
    void addFile(const std::string& path, Bytes contents,
                 std::optional<Date> modificationDate = Date{700000000}, bool dateIsApproximate = false);
    void addItem(const std::string& path, RemoteEntryKind kind);
    // Removes the item and everything below it.
    void remove(const std::string& path);
    // The folder's listings also hold `count` items whose names the session could not read (listFolder).
    void addUnreadable(const std::string& folder, std::size_t count);
    // Sessions say they cannot name the item in a request (canRequest); it is listed all the same.
    void addUnrequestable(const std::string& path);

    // Files opened from now on report this; true by default.
    void setSupportsConcurrentReads(bool supported);
    // Sessions connected from now on report this; false by default.
    void setSupportsConcurrentRequests(bool supported);
    // Every read returns at most this many bytes (none: as many as asked).
    void setMaximumReadLength(std::optional<std::uint32_t> length);
    // How long the responder waits before it answers each read.
    void setReadLatency(std::chrono::milliseconds latency);

    // The next `times` matching calls throw `error` (every one when `times` is none). An empty path matches
    // every path. Scripted failures are consumed in the order they were added.
    void fail(FakeOperation operation, std::string path, std::exception_ptr error,
              std::optional<int> times = 1);
    template <typename Error>
    void fail(FakeOperation operation, std::string path, Error error, std::optional<int> times = 1) {
        fail(operation, std::move(path), std::make_exception_ptr(std::move(error)), times);
    }
    // Reads of `path` starting at `offset` (any offset when none).
    void failRead(std::string path, std::optional<std::uint64_t> offset, std::exception_ptr error,
                  std::optional<int> times = 1);
    template <typename Error>
    void failRead(std::string path, std::optional<std::uint64_t> offset, Error error,
                  std::optional<int> times = 1) {
        failRead(std::move(path), offset, std::make_exception_ptr(std::move(error)), times);
    }

    // Matching calls wait at the returned gate until it is released, the session is aborted or closed, or
    // the call's stop token is requested. An empty path matches every path.
    std::shared_ptr<FakeGate> block(FakeOperation operation, std::string path = {});
    std::shared_ptr<FakeGate> blockRead(std::string path, std::optional<std::uint64_t> offset = std::nullopt);

    // Holds a user to `limit` sessions, as a server with a limit per user does: a connect while that many
    // sessions are open (neither aborted nor closed) is refused with RemoteError tooManyConnections. None:
    // no limit (the default).
    void setSessionLimit(std::optional<std::size_t> limit);
    // How many connects the limit refused so far.
    std::size_t refusedLogins() const;

    // Opens sessions; each call makes a new one. Connect gates and failures match the profile's host.
    RemoteConnector connector();
    std::shared_ptr<FakeRemoteSession> connect(const ConnectionProfile& profile = {},
                                               std::stop_token stop = {});

    // Every session made so far, oldest first.
    std::vector<std::shared_ptr<FakeRemoteSession>> sessions() const;
    std::size_t connectionCount() const;
    // Every read request so far, in the order they were made.
    std::vector<FakeReadRecord> reads() const;
    // Reads that overlapped or went backwards on a file without concurrent-read support.
    std::size_t readOrderViolations() const;

private:
    std::shared_ptr<detail::FakeRemoteState> state_;
    std::shared_ptr<detail::FakeResponder> responder_;
    std::shared_ptr<detail::FakeSessionRegistry> registry_;
};

class FakeRemoteSession final : public RemoteSession {
public:
    FakeRemoteSession(std::shared_ptr<detail::FakeRemoteState> state,
                      std::shared_ptr<detail::FakeResponder> responder, ConnectionProfile profile);
    ~FakeRemoteSession() override;

    std::string canonicalPath(const std::string& path, std::stop_token stop = {}) override;
    std::vector<RemoteEntry> listDirectory(const std::string& path, std::stop_token stop = {}) override;
    RemoteFolderListing listFolder(const std::string& path, std::stop_token stop = {}) override;
    bool canRequest(const std::string& path) const override;
    RemoteEntry attributes(const std::string& path, std::stop_token stop = {}) override;
    std::shared_ptr<RemoteReadableFile> openFile(const std::string& path, std::stop_token stop = {}) override;
    bool supportsConcurrentRequests() const override;
    void abort() noexcept override;
    void close() noexcept override;

    bool isAborted() const;
    bool isClosed() const;
    const ConnectionProfile& profile() const { return profile_; }

private:
    std::shared_ptr<detail::FakeRemoteState> state_;
    std::shared_ptr<detail::FakeResponder> responder_;
    std::shared_ptr<detail::FakeSessionState> session_;
    const ConnectionProfile profile_;
    bool concurrentRequests_ = false;
};

class FakeRemoteFile final : public RemoteReadableFile {
public:
    FakeRemoteFile(std::shared_ptr<detail::FakeRemoteState> state,
                   std::shared_ptr<detail::FakeResponder> responder,
                   std::shared_ptr<detail::FakeFileState> file);
    ~FakeRemoteFile() override;

    bool supportsConcurrentReads() const override;
    std::future<Bytes> read(std::uint64_t offset, std::uint32_t length) override;
    RemoteFileVersion attributes(std::stop_token stop = {}) override;
    void close() noexcept override;

    bool isClosed() const;
    const std::string& path() const;

private:
    std::shared_ptr<detail::FakeRemoteState> state_;
    std::shared_ptr<detail::FakeResponder> responder_;
    std::shared_ptr<detail::FakeFileState> file_;
};

} // namespace quillmere::testing
