#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereCore/RemoteFileVersion.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmere {

// A remote file opened for reading through a session. Failures are RemoteError or CancellationError.
class RemoteReadableFile {
public:
    virtual ~RemoteReadableFile() = default;

    // Whether several reads may be in flight at once; fixed for the life of the file. When false, callers
    // read one piece at a time, in ascending offsets, each starting where the previous one ended.
    virtual bool supportsConcurrentReads() const = 0;

    // Starts a read and returns at once (no thread per read); the future yields at most `length` bytes from
    // `offset` on, or throws RemoteError / CancellationError. A result may be shorter than asked: callers
    // ask again for the rest. Many may be in flight when supportsConcurrentReads() is true.
    virtual std::future<Bytes> read(std::uint64_t offset, std::uint32_t length) = 0;

    // The longest read the server answers whole, short only at the file's end; 0 when it answers any length
    // whole. A read cut short leaves its rest to be asked for behind the reads sent since, which makes a
    // server that reads its file as a stream seek back: callers that keep many reads in flight ask for no
    // more than this.
    virtual std::uint32_t wholeReadLength() const { return 0; }

    // The file's byte count and modification date now. The first call may answer with what they were when
    // the file was opened (asked for together with the opening), so callers ask for it right after opening.
    virtual RemoteFileVersion attributes(std::stop_token stop = {}) = 0;

    // Asks now for the answer of the next attributes(), behind the reads already asked for, where the
    // protocol serves a file's requests in order; does nothing elsewhere. A caller that checks the file once
    // it has read all of it asks right after its last read, and the answer comes back with the data.
    virtual void prefetchAttributes() {}

    // Releases the file on the server. Never fails, never hangs on a dead peer, and may return before the
    // server has answered.
    virtual void close() noexcept = 0;
};

// A folder's items as far as a session could read them.
struct RemoteFolderListing {
    // As RemoteSession::listDirectory gives them.
    std::vector<RemoteEntry> entries;
    // Items the server listed in a form that could not be read (a name that is not UTF-8, a name that breaks
    // the listing's line in two), left out of `entries`.
    std::size_t unreadableCount = 0;
};

// An open connection to one server account. Paths are "/"-separated server paths. Every call that may fail
// throws RemoteError, or CancellationError when `stop` was requested.
class RemoteSession {
public:
    // The most listing data one folder may bring, over every protocol: a server past it (one that never
    // ends a listing, say) fails the listing with RemoteError ftpCommandUnsupported.
    static constexpr std::size_t maximumListingBytes = 33554432;

    virtual ~RemoteSession() = default;

    // The server's absolute form of a path, which may be relative (as ".").
    virtual std::string canonicalPath(const std::string& path, std::stop_token stop = {}) = 0;
    // One entry per item of the folder, never "." or ".."; each path is RemotePath::child(name, path).
    // No order is promised.
    virtual std::vector<RemoteEntry> listDirectory(const std::string& path, std::stop_token stop = {}) = 0;
    // listDirectory with a count of the items it had to leave out, for a view that says some are missing.
    // A session that reads every item it is given leaves none out.
    virtual RemoteFolderListing listFolder(const std::string& path, std::stop_token stop = {}) {
        return RemoteFolderListing{listDirectory(path, stop), 0};
    }
    virtual RemoteEntry attributes(const std::string& path, std::stop_token stop = {}) = 0;
    // Whether the protocol can name this path in a request at all. A listed item whose path it cannot name
    // can be neither listed nor read: every such call fails with RemoteError unrequestableName.
    virtual bool canRequest(const std::string& path) const {
        (void)path;
        return true;
    }
    // The file stays usable until it is closed or the session is aborted or closed.
    virtual std::shared_ptr<RemoteReadableFile> openFile(const std::string& path,
                                                         std::stop_token stop = {}) = 0;

    // Whether calls may run at once from several threads, each waiting only for its own answer; fixed for
    // the life of the session. When false, callers make one call at a time.
    virtual bool supportsConcurrentRequests() const { return false; }

    // Cuts the session at once: every waiting call of the session and its files, and every later one, fails
    // promptly. Any thread, any time, more than once; returns without waiting.
    virtual void abort() noexcept = 0;
    // Ends the session in an orderly way and returns when done; never fails; may follow abort().
    virtual void close() noexcept = 0;
};

// Opens a new, independent session for a profile. May be called any number of times from any thread.
using RemoteConnector =
    std::function<std::shared_ptr<RemoteSession>(const ConnectionProfile&, std::stop_token)>;

} // namespace quillmere
