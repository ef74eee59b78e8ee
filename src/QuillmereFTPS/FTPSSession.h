#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/RemoteSession.h"
#include "QuillmereFTPS/FTPReplyParser.h"
#include "QuillmereFTPS/FTPSConfiguration.h"
#include "QuillmereFTPS/FTPSControl.h"
#include "QuillmereFTPS/FTPSLogins.h"
#include "QuillmereFTPS/FTPSRequest.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

class FTPSServerCapabilities;

// An open FTPS connection as a RemoteSession. It keeps no control channel of its own: every operation runs
// short requests that reuse the logged-in connections of the configuration's share. What the server refuses
// is remembered per server, so that the next call falls back at once.
class FTPSSession : public RemoteSession, public std::enable_shared_from_this<FTPSSession> {
public:
    struct CommandReplies {
        std::vector<FTPReplyLine> replies; // the final reply of each command, in order
        std::string replyText;
    };

    FTPSSession(FTPSConfiguration configuration, std::string home, FTPSServerCapabilities& capabilities,
                std::shared_ptr<const Clock> clock = SystemClock::shared());
    ~FTPSSession() override;

    std::string canonicalPath(const std::string& path, std::stop_token stop = {}) override;
    std::vector<RemoteEntry> listDirectory(const std::string& path, std::stop_token stop = {}) override;
    RemoteFolderListing listFolder(const std::string& path, std::stop_token stop = {}) override;
    RemoteEntry attributes(const std::string& path, std::stop_token stop = {}) override;
    std::shared_ptr<RemoteReadableFile> openFile(const std::string& path, std::stop_token stop = {}) override;
    // False for a path holding a control character (isRequestablePath).
    bool canRequest(const std::string& path) const override;
    void abort() noexcept override;
    void close() noexcept override;

    // A path beginning with "/" unchanged; any other appended to the home folder. Nothing else is normalised.
    std::string absolutePath(std::string_view path) const;

    // The operations below may also throw FTPRequestError; the RemoteSession operations translate it.

    // Runs one registered request to its end.
    FTPSRequest::Response perform(const std::string& path, FTPSRequestMode mode,
                                  std::vector<std::string> commands, std::stop_token stop);
    // Sends the commands (each allowed to fail) after login, or after changing into `folder` when given.
    CommandReplies runCommands(const std::vector<std::string>& commands, std::stop_token stop,
                               const std::optional<std::string>& folder = std::nullopt);
    // MLSD, or LIST once the server refused machine listings. Lines that cannot be read are left out and
    // logged once per listing with their count.
    RemoteFolderListing listing(const std::string& absolutePath, std::stop_token stop);
    // MLST; SIZE when MLST is refused; the parent's listing when SIZE is refused or does not answer.
    RemoteEntry itemAttributes(const std::string& path, std::stop_token stop);
    // A download request from `offset`, registered with the session but not started.
    std::shared_ptr<FTPSRequest> makeReadRequest(const std::string& path, std::uint64_t offset);

    FTPSControl& control() { return control_; }
    const FTPSConfiguration& configuration() const { return configuration_; }
    const std::string& home() const { return home_; }

private:
    std::string workingFolder(const std::string& absolutePath, std::stop_token stop);
    RemoteFolderListing readListing(const std::string& folder, std::stop_token stop);
    bool isRefused(std::string_view command) const;
    void markRefused(std::string_view command, std::string_view notice);
    // Whether MDTM may be sent; when it may not, the log says once per server what that costs.
    bool asksModificationTimes();
    // The date of an MDTM reply, none when the server gives none. A refusal is remembered, and so is a date
    // in a form that cannot be read.
    std::optional<Date> modificationTime(const FTPReplyLine& reply);
    void noteSizeOnlyVersions();

    const FTPSConfiguration configuration_;
    const std::string home_;
    FTPSControl control_;
    FTPSServerCapabilities& capabilities_;
    const std::shared_ptr<const Clock> clock_;
    // Lists the session's connections among those of its credentials until it is closed.
    std::mutex presenceMutex_;
    std::unique_ptr<FTPSLogins::Presence> presence_;
};

} // namespace quillmere
