#include "QuillmereSFTP/SFTPSession.h"

#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/RemotePath.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereSFTP/ChannelControl.h"
#include "QuillmereSFTP/GuardedRun.h"
#include "QuillmereSFTP/SFTPClient.h"
#include "QuillmereSFTP/SFTPConnection.h"
#include "QuillmereSFTP/SFTPDiagnostics.h"
#include "QuillmereSFTP/SFTPEntryConversion.h"
#include "QuillmereSFTP/SFTPReader.h"
#include "QuillmereSFTP/SFTPTransport.h"

#include <algorithm>

namespace quillmere {

namespace {

bool isReadableName(std::string_view name) {
    return !name.empty() && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
           unicode::isValidUTF8(name);
}

} // namespace

SFTPSession::SFTPSession(std::shared_ptr<SFTPClient> sftp, std::shared_ptr<ChannelControl> control,
                         std::shared_ptr<SFTPDiagnostics> diagnostics,
                         std::shared_future<std::uint64_t> readLimit)
    : sftp_(std::move(sftp)), control_(std::move(control)), diagnostics_(std::move(diagnostics)),
      readLimit_(std::move(readLimit)) {}

SFTPSession::~SFTPSession() {
    control_->abort();
}

template <class Work>
auto SFTPSession::perform(const std::string& label, const std::stop_token& stop, Work&& work) {
    diagnostics_->debug("Starting " + label);
    try {
        auto result = guardedRun(*control_, stop, std::forward<Work>(work));
        diagnostics_->debug("Completed " + label);
        return result;
    } catch (...) {
        const auto raw = std::current_exception();
        diagnostics_->failure(raw, label);
        std::rethrow_exception(SFTPConnection::remoteError(raw));
    }
}

std::string SFTPSession::canonicalPath(const std::string& path, std::stop_token stop) {
    return perform("canonical path=" + path, stop, [&] {
        const auto names = sftp_->realpath(path).get();
        std::string joined;
        for (const auto& name : names) {
            if (!joined.empty()) {
                joined += "/";
            }
            joined += name.filename;
        }
        return joined;
    });
}

std::vector<RemoteEntry> SFTPSession::listDirectory(const std::string& path, std::stop_token stop) {
    return listing(path, stop, false).entries;
}

RemoteFolderListing SFTPSession::listFolder(const std::string& path, std::stop_token stop) {
    RemoteFolderListing listed = listing(path, stop, true);
    if (listed.unreadableCount > 0) {
        diagnostics_->info("Listing names left out as unreadable count=" +
                           std::to_string(listed.unreadableCount) + " path=" + path);
    }
    return listed;
}

// A name is text in the listing's model: bytes in another encoding name nothing this client can show, store
// or ask for again, and a name that is empty or holds "/" or NUL names no item of the folder. With
// `leaveOutUnreadable`, such an item is counted and the rest listed; without, it fails the listing.
RemoteFolderListing SFTPSession::listing(const std::string& path, const std::stop_token& stop,
                                         bool leaveOutUnreadable) {
    return perform("list directory=" + path, stop, [&] {
        const auto resolved = sftp_->realpath(path).get();
        if (resolved.empty()) {
            throw RemoteError::invalidResponse();
        }
        const Bytes handle = sftp_->openDirectory(resolved.front().filename).get();
        RemoteFolderListing listed;
        std::size_t received = 0;
        try {
            for (;;) {
                auto batch = sftp_->readDirectory(handle).get();
                if (batch.end) {
                    break;
                }
                // A server may answer every request with new names and never end the folder.
                received += batch.byteCount;
                if (received > RemoteSession::maximumListingBytes) {
                    throw RemoteError::ftpCommandUnsupported();
                }
                for (auto& name : batch.names) {
                    if (name.filename == "." || name.filename == "..") {
                        continue;
                    }
                    if (leaveOutUnreadable && !isReadableName(name.filename)) {
                        listed.unreadableCount += 1;
                        continue;
                    }
                    std::string child = RemotePath::child(name.filename, path);
                    listed.entries.push_back(
                        remoteEntry(std::move(name.filename), std::move(child), name.attributes));
                }
            }
        } catch (...) {
            // The listing has failed either way; the folder's handle goes with the connection if this
            // close cannot be sent.
            sftp_->close(handle);
            throw;
        }
        // Nothing waits for the close: the listing is complete whatever the server says to it.
        sftp_->close(handle);
        return listed;
    });
}

RemoteEntry SFTPSession::attributes(const std::string& path, std::stop_token stop) {
    return perform("attributes path=" + path, stop, [&] {
        const auto attributes = sftp_->stat(path).get();
        return remoteEntry(RemotePath::lastComponent(path), path, attributes);
    });
}

std::shared_ptr<RemoteReadableFile> SFTPSession::openFile(const std::string& path, std::stop_token stop) {
    return perform("open file=" + path, stop, [&]() -> std::shared_ptr<RemoteReadableFile> {
        // The file's attributes are asked for in the same round trip: its reader answers the first
        // attributes() with them.
        std::future<Bytes> opening = sftp_->open(path, sftp::openRead);
        std::future<sftp::Attributes> attributes = sftp_->stat(path);
        Bytes handle = opening.get();
        return std::make_shared<SFTPReader>(sftp_, std::move(handle), control_, diagnostics_, path,
                                            wholeReadLength(), std::move(attributes));
    });
}

// A read longer than the server answers whole comes back short, and its rest can only be asked for behind
// the reads sent meanwhile: a server reading its file as a stream then seeks back and forth. So reads go
// out no longer than the server states it serves, or than every server serves where it states nothing.
std::uint32_t SFTPSession::wholeReadLength() const {
    if (readLimit_.valid()) {
        try {
            // Asked for before any file was opened, so answered already; each thread reads its own copy.
            const std::shared_future<std::uint64_t> limit = readLimit_;
            if (const std::uint64_t stated = limit.get(); stated > 0) {
                return static_cast<std::uint32_t>(std::min<std::uint64_t>(stated, sftp::maximumReadLength));
            }
        } catch (...) {
            // A server that cannot say is read as one that states nothing.
        }
    }
    return sftp::wholeReadLength;
}

std::shared_ptr<SFTPSession> startSFTPSession(std::unique_ptr<SFTPTransport> transport,
                                              std::shared_ptr<ConnectionChannel> channel,
                                              std::shared_ptr<ChannelControl> control,
                                              std::shared_ptr<SFTPDiagnostics> diagnostics,
                                              std::chrono::nanoseconds timeout, DeadlineService* deadlines) {
    SFTPClient::Options options;
    options.timeout = timeout;
    options.diagnostics = diagnostics;
    options.abortConnection = [control] {
        control->abort();
    };
    options.deadlines = deadlines;
    auto sftp = std::make_shared<SFTPClient>(std::move(transport), std::move(channel), std::move(options));
    const std::vector<std::string> extensions = sftp->initialize().get();
    std::shared_future<std::uint64_t> readLimit;
    if (std::find(extensions.begin(), extensions.end(), sftp::limitsExtension) != extensions.end()) {
        readLimit = sftp->readLimit().share();
    }
    return std::make_shared<SFTPSession>(std::move(sftp), std::move(control), std::move(diagnostics),
                                         std::move(readLimit));
}

void SFTPSession::abort() noexcept {
    control_->abort();
}

void SFTPSession::close() noexcept {
    control_->abort();
    control_->waitUntilClosed();
}

} // namespace quillmere
