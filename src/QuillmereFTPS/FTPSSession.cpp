#include "QuillmereFTPS/FTPSSession.h"

#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/RemotePath.h"
#include "QuillmereFTPS/FTPFactLineParser.h"
#include "QuillmereFTPS/FTPListing.h"
#include "QuillmereFTPS/FTPReplyParser.h"
#include "QuillmereFTPS/FTPRequestError.h"
#include "QuillmereFTPS/FTPSReader.h"
#include "QuillmereFTPS/FTPSServerCapabilities.h"

namespace quillmere {

namespace {

// The machine-listing facility (MLSD and MLST), under the name a FEAT reply advertises it.
constexpr std::string_view machineListing = "MLST";
constexpr std::string_view sizeCommand = "SIZE";
constexpr std::string_view modificationTimeCommand = "MDTM";
// What the log notes, once per server, of one that has neither MLST nor MDTM.
constexpr std::string_view sizeOnlyVersions = "size-only versions";

constexpr int pathCreated = 257;
constexpr int fileStatus = 213;
constexpr int actionOkay = 250;

// Replies that mean the server does not know or take the command at all, as opposed to a failure of it.
bool isRefusal(std::int64_t reply) {
    return reply == 500 || reply == 501 || reply == 502 || reply == 504;
}

std::string folderForm(const std::string& path) {
    return path.ends_with('/') ? path : path + "/";
}

std::string_view textOf(const Bytes& body) {
    return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

// A path without its trailing slashes ("/" stays), to find a folder asked for as "/a/b/" in its parent's
// listing, where it appears as "/a/b".
std::string_view withoutTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) {
        path.remove_suffix(1);
    }
    return path;
}

} // namespace

FTPSSession::FTPSSession(FTPSConfiguration configuration, std::string home,
                         FTPSServerCapabilities& capabilities, std::shared_ptr<const Clock> clock)
    : configuration_(std::move(configuration)), home_(std::move(home)), capabilities_(capabilities),
      clock_(std::move(clock)) {
    if (configuration_.logins) {
        presence_ = std::make_unique<FTPSLogins::Presence>(configuration_.logins, configuration_.loginKey,
                                                           configuration_.share);
    }
}

FTPSSession::~FTPSSession() {
    control_.abort();
}

std::string FTPSSession::absolutePath(std::string_view path) const {
    if (path.starts_with('/')) {
        return std::string(path);
    }
    if (home_ == "/") {
        return "/" + std::string(path);
    }
    return home_ + "/" + std::string(path);
}

bool FTPSSession::isRefused(std::string_view command) const {
    return capabilities_.isRefused(command, configuration_.profile);
}

void FTPSSession::markRefused(std::string_view command, std::string_view notice) {
    configuration_.logger.notice(configuration_.sessionTag() + " " + std::string(notice));
    capabilities_.markRefused(command, configuration_.profile);
}

FTPSRequest::Response FTPSSession::perform(const std::string& path, FTPSRequestMode mode,
                                           std::vector<std::string> commands, std::stop_token stop) {
    auto request = std::make_shared<FTPSRequest>(configuration_, path, mode, 0, std::move(commands));
    control_.registerRequest(request);
    struct Release {
        FTPSControl& control;
        const std::shared_ptr<FTPSRequest>& request;
        ~Release() {
            request->close();
            control.unregister(request.get());
        }
    } release{control_, request};
    return request->headers(stop);
}

FTPSSession::CommandReplies FTPSSession::runCommands(const std::vector<std::string>& commands,
                                                     std::stop_token stop,
                                                     const std::optional<std::string>& folder) {
    std::vector<std::string> tolerant;
    tolerant.reserve(commands.size());
    for (const auto& command : commands) {
        // libcurl carries on after a command marked with "*" fails; the reply text tells what happened.
        tolerant.push_back("*" + command);
    }
    const auto response =
        folder ? perform(folderForm(*folder), FTPSRequestMode::commandsInFolder, tolerant, stop)
               : perform("/", FTPSRequestMode::commands, tolerant, stop);
    const auto finals = finalReplyLines(response.replyText);
    if (finals.size() < commands.size()) {
        throw RemoteError::invalidResponse();
    }
    CommandReplies replies;
    replies.replyText = response.replyText;
    // Earlier final replies belong to the login of a new connection.
    replies.replies.assign(
        std::make_move_iterator(finals.end() - static_cast<std::ptrdiff_t>(commands.size())),
        std::make_move_iterator(finals.end()));
    return replies;
}

// The server's name for a folder: libcurl changes into it (a refusal fails the request with the CWD's reply,
// 550 for a missing folder), then PWD reports where the connection is.
std::string FTPSSession::workingFolder(const std::string& absolutePath, std::stop_token stop) {
    const auto replies = runCommands({"PWD"}, stop, absolutePath);
    if (replies.replies.front().code != pathCreated) {
        throw RemoteError::invalidResponse();
    }
    return parseWorkingDirectoryReply(replies.replyText);
}

std::string FTPSSession::canonicalPath(const std::string& path, std::stop_token stop) {
    if (path.empty() || containsLineBreakOrNUL(path)) {
        throw RemoteError::invalidResponse();
    }
    return translatingRequestErrors([&] { return workingFolder(absolutePath(path), stop); });
}

RemoteFolderListing FTPSSession::listing(const std::string& path, std::stop_token stop) {
    if (path.empty() || containsLineBreakOrNUL(path)) {
        throw RemoteError::invalidResponse();
    }
    const std::string folder = folderForm(path);
    RemoteFolderListing listed = readListing(folder, stop);
    if (listed.unreadableCount > 0) {
        configuration_.logger.warning(configuration_.sessionTag() +
                                      " Listing lines left out as unreadable count=" +
                                      std::to_string(listed.unreadableCount) + " path=" + folder);
    }
    return listed;
}

RemoteFolderListing FTPSSession::readListing(const std::string& folder, std::stop_token stop) {
    if (!isRefused(machineListing)) {
        try {
            const auto response = perform(folder, FTPSRequestMode::machineListing, {}, stop);
            return parseMLSDListing(textOf(response.body), folder);
        } catch (const FTPRequestError& error) {
            if (!isRefusal(error.response)) {
                throw;
            }
        }
        if (!isRefused(machineListing)) {
            markRefused(machineListing, "MLSD unavailable; using LIST for this server from now on");
        }
    }
    const auto response = perform(folder, FTPSRequestMode::listing, {}, stop);
    return parseLISTListing(textOf(response.body), folder, *clock_);
}

std::vector<RemoteEntry> FTPSSession::listDirectory(const std::string& path, std::stop_token stop) {
    return listFolder(path, stop).entries;
}

RemoteFolderListing FTPSSession::listFolder(const std::string& path, std::stop_token stop) {
    return translatingRequestErrors([&] { return listing(absolutePath(path), stop); });
}

RemoteEntry FTPSSession::itemAttributes(const std::string& path, std::stop_token stop) {
    const std::string absolute = absolutePath(path);
    if (containsLineBreakOrNUL(absolute)) {
        throw RemoteError::invalidResponse();
    }
    if (!isRefused(machineListing)) {
        const auto replies = runCommands({"MLST " + absolute}, stop);
        const int code = replies.replies.front().code;
        if (code == actionOkay) {
            return parseMLSTReply(replies.replyText, absolute);
        }
        if (!isRefusal(code)) {
            throw FTPRequestError::reply(code);
        }
        markRefused(machineListing,
                    "MLST unavailable; using SIZE and the parent listing for this server from now on");
    }
    if (absolute == "/") {
        // The root has no parent to list: a successful change into it shows it exists.
        workingFolder(absolute, stop);
        return RemoteEntry{"/", "/", RemoteEntryKind::directory, std::nullopt, std::nullopt, false};
    }
    // A traditional listing's dates are approximate (minutes at best), too coarse to tell a rewritten file:
    // the exact date comes from MDTM, asked with SIZE in the same request.
    const bool asksDate = asksModificationTimes();
    if (!isRefused(sizeCommand)) {
        std::vector<std::string> commands{"TYPE I", "SIZE " + absolute};
        if (asksDate) {
            commands.push_back("MDTM " + absolute);
        }
        const auto replies = runCommands(commands, stop);
        const FTPReplyLine& size = replies.replies[1];
        if (size.code == fileStatus) {
            const std::uint64_t byteCount = parseSizeReply(size.text);
            return RemoteEntry{RemotePath::lastComponent(absolute),
                               absolute,
                               RemoteEntryKind::file,
                               byteCount,
                               asksDate ? modificationTime(replies.replies[2]) : std::nullopt,
                               false};
        }
        if (isRefusal(size.code)) {
            markRefused(sizeCommand,
                        "SIZE unavailable; using the parent listing for this server from now on");
        }
    }
    const auto wanted = withoutTrailingSlashes(absolute);
    for (auto& entry : listing(RemotePath::parent(absolute), stop).entries) {
        // Byte for byte: a composed and a decomposed twin of the name are two files with sizes of their own.
        if (entry.path != wanted) {
            continue;
        }
        if (entry.kind == RemoteEntryKind::file && entry.dateIsApproximate && asksDate) {
            const auto replies = runCommands({"MDTM " + absolute}, stop);
            if (const std::optional<Date> date = modificationTime(replies.replies.front())) {
                entry.modificationDate = date;
                entry.dateIsApproximate = false;
            }
        }
        return std::move(entry);
    }
    throw RemoteError::fileNotFound();
}

bool FTPSSession::asksModificationTimes() {
    if (!isRefused(modificationTimeCommand)) {
        return true;
    }
    noteSizeOnlyVersions();
    return false;
}

std::optional<Date> FTPSSession::modificationTime(const FTPReplyLine& reply) {
    if (reply.code == fileStatus) {
        try {
            return parseModificationTimeReply(reply.text);
        } catch (const RemoteError&) {
            // A server that writes its dates in another form (a year as "19" and the years since 1900, fewer
            // digits, words) writes every one of them so: it has no date to give, as one that refuses MDTM.
        }
    } else if (!isRefusal(reply.code)) {
        return std::nullopt;
    }
    capabilities_.markRefused(modificationTimeCommand, configuration_.profile);
    noteSizeOnlyVersions();
    return std::nullopt;
}

// MDTM is asked only where MLST is refused, so a server without it has neither.
void FTPSSession::noteSizeOnlyVersions() {
    if (capabilities_.markNoted(sizeOnlyVersions, configuration_.profile)) {
        configuration_.logger.notice(configuration_.sessionTag() +
                                     " MLST and MDTM unavailable; a changed file on this server is noticed "
                                     "only when its size changes");
    }
}

RemoteEntry FTPSSession::attributes(const std::string& path, std::stop_token stop) {
    return translatingRequestErrors([&] { return itemAttributes(path, stop); });
}

bool FTPSSession::canRequest(const std::string& path) const {
    return isRequestablePath(absolutePath(path));
}

std::shared_ptr<RemoteReadableFile> FTPSSession::openFile(const std::string& path, std::stop_token stop) {
    const std::string absolute = absolutePath(path);
    // Its attributes can be asked for by a command of their own, but no download can name it.
    if (!containsLineBreakOrNUL(absolute) && !isRequestablePath(absolute)) {
        throw RemoteError::unrequestableName();
    }
    const RemoteEntry entry = attributes(absolute, stop);
    if (entry.kind != RemoteEntryKind::file || !entry.byteCount) {
        throw RemoteError::unsupportedFile();
    }
    RemoteFileVersion version{*entry.byteCount,
                              entry.dateIsApproximate ? std::nullopt : entry.modificationDate};
    return std::make_shared<FTPSReader>(shared_from_this(), absolute, version);
}

std::shared_ptr<FTPSRequest> FTPSSession::makeReadRequest(const std::string& path, std::uint64_t offset) {
    auto request = std::make_shared<FTPSRequest>(configuration_, path, FTPSRequestMode::download, offset,
                                                 std::vector<std::string>{});
    control_.registerRequest(request);
    return request;
}

void FTPSSession::abort() noexcept {
    control_.abort();
}

void FTPSSession::close() noexcept {
    control_.close();
    const std::lock_guard lock(presenceMutex_);
    presence_.reset();
}

} // namespace quillmere
