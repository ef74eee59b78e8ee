#include "QuillmereBackend/BackendClient.h"
#include "QuillmereBackend/BackendError.h"
#include "QuillmereBackend/DeviceIdentity.h"

#include <sys/stat.h>

namespace quillmere {

namespace {

// The registration's answer: where and with which token the archive goes.
struct DiagnosticTicket {
    std::string id;
    std::string reference;
    std::string uploadToken;

    static DiagnosticTicket fromJson(const Json& json) {
        json::expectObject(json, "DiagnosticTicket");
        return {json::field(json, "id", json::decodeString),
                json::field(json, "reference", json::decodeString),
                json::field(json, "uploadToken", json::decodeString)};
    }
};

// The file's size from its metadata; 0 when it cannot be read.
std::uint64_t archiveSize(const std::filesystem::path& archive) {
    struct stat status {};
    if (::stat(archive.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return 0;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

// The ticket's id becomes one path segment and its token a header: an id that would name another path
// ("", ".", "..") or a token that would end its header line makes the ticket unusable, so the archive and
// the token never go anywhere but to this report's own upload address.
bool isUsable(const DiagnosticTicket& ticket) {
    if (ticket.id.empty() || ticket.id == "." || ticket.id == "..") {
        return false;
    }
    return ticket.uploadToken.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool isPassing(const BackendError& error) {
    if (error.kind() == BackendError::Kind::transport) {
        return true;
    }
    const int code = error.statusCode();
    return error.kind() == BackendError::Kind::status && (code == 502 || code == 503 || code == 504);
}

} // namespace

DiagnosticReceipt BackendClient::submitDiagnostics(const std::filesystem::path& archive,
                                                   const std::string& description, const std::string& email,
                                                   const DeviceDescription& device,
                                                   const std::optional<std::string>& token,
                                                   std::stop_token stop) const {
    const std::uint64_t size = archiveSize(archive);
    if (size < minimumArchiveSize || size > maximumArchiveSize) {
        throw BackendError::status(413);
    }
    BackendRequest registration = makeRequest("v1/diagnostics", "POST", token);
    registration.setJSONBody(Json{{"deviceID", device.id},
                                  {"model", device.model},
                                  {"osVersion", device.osVersion},
                                  {"description", description},
                                  {"email", email},
                                  {"bytes", size}});
    const auto ticket = perform<DiagnosticTicket>(registration, std::nullopt, stop);
    if (!isUsable(ticket)) {
        throw BackendError::invalidResponse();
    }
    BackendRequest upload = makeRequest(std::vector<std::string>{"v1", "diagnostics", ticket.id, "archive"},
                                        "PUT", ticket.uploadToken);
    upload.timeLimit = uploadTimeLimit;
    upload.setHeader("Content-Type", "application/zip");
    return uploadArchive(upload, archive, ticket.reference, std::move(stop));
}

DiagnosticReceipt BackendClient::uploadArchive(const BackendRequest& request,
                                               const std::filesystem::path& archive,
                                               const std::string& reference, std::stop_token stop) const {
    try {
        return perform<DiagnosticReceipt>(request, archive, stop);
    } catch (const BackendError& error) {
        if (!isPassing(error) || stop.stop_requested()) {
            throw;
        }
    }
    logger_.warning("Diagnostic archive " + reference + " upload failed; trying once more");
    return perform<DiagnosticReceipt>(request, archive, std::move(stop));
}

} // namespace quillmere
