/*
 * Drives one FTPS request through the C functions of the ftps_request family. The constructor
 * checks its input and creates the handle; read then hands out the body piece by piece until an
 * empty result marks the end, and failure turns any other outcome into an error with the details
 * the handle holds. Reading, fetching headers and finishing share that handle under callMutex_,
 * while cancel skips the lock so that it can interrupt a read that is holding it.
 */
#include "QuillmereFTPS/RawFTPSRequest.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereFTPS/FTPRequestError.h"
#include "QuillmereFTPS/FTPSCurl.h"
#include "QuillmereFTPS/FTPSLogins.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmere {

namespace {

// TYPE I, SIZE and MDTM: what a file's version takes on a server without machine listings.
constexpr std::size_t maximumCommands = 3;

// The random identifier tells apart requests for the same path, and the finished text is repeated
// in each log line of the request.
std::string contextText(const FTPSConfiguration& configuration, const std::string& path, FTPSRequestMode mode,
                        std::uint64_t offset, const std::vector<std::string>& commands) {
    std::string joined;
    for (const auto& command : commands) {
        if (!joined.empty()) {
            joined += "; ";
        }
        joined += command;
    }
    return configuration.sessionTag() + " request=" + UUID::random().uuidString() +
           " mode=" + std::to_string(static_cast<std::int32_t>(mode)) + " path=" + path +
           " offset=" + std::to_string(offset) + " commands=" + joined;
}

// Gives whole milliseconds from 1 to 300000: a timeout of zero or less becomes 1, and 450000
// becomes 300000.
std::int64_t timeoutMilliseconds(std::chrono::milliseconds timeout) {
    const double milliseconds = std::chrono::duration<double, std::milli>(timeout).count();
    const double longest = std::chrono::duration<double, std::milli>(RawFTPSRequest::longestTimeout).count();
    const double clamped = milliseconds < longest ? std::max(milliseconds, 1.0) : longest;
    return static_cast<std::int64_t>(std::trunc(clamped));
}

} // namespace

// Decodes one sequence at a time and copies it only if it is valid. A bad lead byte yields one
// replacement and the scan resumes at the very next byte, so C3 28 becomes U+FFFD followed by "(",
// and a cut-off E2 82 at the end becomes two replacements.
std::string repairedUTF8(std::string_view text) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            result += static_cast<char>(lead);
            ++i;
            // C0 and C1 could only begin overlong forms, and leads above F4 only values beyond
            // U+10FFFF, so they keep length 0 and count as invalid.
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            minimum = 0x10000;
        }
        bool valid = length > 0 && i + length <= text.size();
        // The shift leaves just the payload bits of the lead: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. For E2 82 AC the value goes 2, 130, 8364, which is U+20AC.
        std::uint32_t scalar = length > 0 ? lead & (0x7F >> length) : 0;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            scalar = (scalar << 6) | (next & 0x3F);
        }
        // The minimum rejects overlong forms such as E0 80 80; the last test rejects surrogates
        // such as ED A0 80.
        valid = valid && scalar >= minimum && scalar <= 0x10FFFF && !(scalar >= 0xD800 && scalar <= 0xDFFF);
        if (valid) {
            result.append(text.substr(i, length));
            i += length;
        } else {
            result += replacement;
            ++i;
        }
    }
    return result;
}

void RawFTPSRequest::HandleDeleter::operator()(FTPSCurlRequest* handle) const {
    ftps_request_destroy(handle);
}

RawFTPSRequest::RawFTPSRequest(const FTPSConfiguration& configuration, const std::string& path,
                               FTPSRequestMode mode, std::uint64_t offset,
                               const std::vector<std::string>& commands)
    : logger_(configuration.logger), context_(contextText(configuration, path, mode, offset, commands)),
      pins_(std::make_shared<const CertificatePins>(
          configuration.trust ? configuration.trust->acceptedCertificates() : std::vector<Bytes>{})),
      logins_(configuration.logins), loginKey_(configuration.loginKey) {
    logger_.debug("Starting " + context_);

    // Checked before the cast to a signed offset below, where a larger value would turn negative.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        commands.size() > maximumCommands) {
        throw RemoteError::invalidResponse();
    }
    // A line break ends an FTP command, so text after one would reach the server as a further
    // command.
    for (const auto& command : commands) {
        if (command.empty() || containsLineBreakOrNUL(command)) {
            throw RemoteError::invalidResponse();
        }
    }
    const std::int64_t timeout = timeoutMilliseconds(configuration.timeout);
    const std::string url = configuration.url(path);
    const bool pinned = !pins_->values().empty();
    const std::string certificateAuthorityFile = configuration.certificateAuthorityFile.value_or("");
    std::vector<const char*> commandTexts;
    for (const auto& command : commands) {
        commandTexts.push_back(command.c_str());
    }

    // Without accepted certificates the callback is null. The pins pass as an untyped context,
    // hence the const_cast; verifyCertificate only reads them.
    FTPSCurlRequest* handle = ftps_request_create(
        url.c_str(), configuration.profile.username.c_str(), configuration.password.c_str(),
        static_cast<std::uint32_t>(mode), static_cast<std::int64_t>(offset), timeout,
        configuration.certificateAuthorityFile ? certificateAuthorityFile.c_str() : nullptr,
        commandTexts.data(), commandTexts.size(), pinned ? &RawFTPSRequest::verifyCertificate : nullptr,
        const_cast<CertificatePins*>(pins_.get()),
        configuration.share ? configuration.share->handle() : nullptr);
    if (handle == nullptr) {
        logger_.error("FTPS request setup failed " + context_);
        throw RemoteError::tlsRequired();
    }
    handle_.reset(handle);
}

// handle_ is declared last and so destroyed first, while the pins its callback points to still
// exist.
RawFTPSRequest::~RawFTPSRequest() = default;

int RawFTPSRequest::verifyCertificate(const unsigned char* der, std::size_t length, void* context) {
    if (der == nullptr || context == nullptr) {
        return 0;
    }
    return static_cast<const CertificatePins*>(context)->contains(der, length) ? 1 : 0;
}

// The stop callback is registered before the lock is taken, so a stop also takes effect while this
// call waits for another one to finish. Cancelling needs no lock, so the callback cannot deadlock
// with the read it interrupts.
Bytes RawFTPSRequest::read(std::int64_t length, std::stop_token stop) {
    if (stop.stop_requested()) {
        cancel();
        throw CancellationError();
    }
    std::stop_callback onStop(stop, [this] { cancel(); });
    std::lock_guard lock(callMutex_);

    // Asking for 0 bytes still reads 1, so an empty result can only mean the end of the transfer.
    const auto capacity = static_cast<std::size_t>(
        std::clamp<std::int64_t>(length, 1, static_cast<std::int64_t>(maximumReadLength)));
    std::size_t available = 0;
    const int code = ftps_request_wait(handle_.get(), &available);
    if (code == FTPS_READ_OK && available > 0) {
        // Straight from the transfer's buffer into the result: one copy, and nothing zero-filled first.
        const std::size_t taken = std::min(available, capacity);
        const unsigned char* body = ftps_request_body(handle_.get());
        Bytes bytes(body, body + taken);
        // Consumed only after the copy, since body points into the transfer's buffer. With 300000
        // bytes available and a capacity of 262144, 37856 are left unconsumed.
        ftps_request_consume(handle_.get(), taken);
        return bytes;
    }
    if (code == FTPS_READ_OK) {
        // Reading again after the end returns empty again but logs the completion once.
        if (!loggedCompletion_) {
            loggedCompletion_ = true;
            logger_.debug("Completed " + context_ + " reply=" +
                          std::to_string(ftps_request_response_code(handle_.get())) + " reusedConnection=" +
                          (ftps_request_connection_reused(handle_.get()) ? "true" : "false") + " protocol=[" +
                          ftps_request_protocol_trace(handle_.get()) + "]");
        }
        return {};
    }
    if (code == FTPS_READ_CANCELLED) {
        // The connection is of no further use once a transfer was cut short: release it now rather than
        // when the owner gets round to closing.
        ftps_request_finish(handle_.get());
        logger_.debug("Cancelled " + context_);
        throw CancellationError();
    }
    FTPRequestError error = failure(code);
    logger_.error("FTPS request failed " + context_, error);
    throw error;
}

// Called from read with callMutex_ held, as it queries the handle.
FTPRequestError RawFTPSRequest::failure(int code) {
    FTPSCurlRequest* handle = handle_.get();
    FTPRequestError error(code, ftps_request_response_code(handle), ftps_request_protocol_trace(handle),
                          std::nullopt, false, ftps_request_connection_reused(handle) != 0);
    // Set only when the login was refused while logins_ reports others logged in under the same
    // key.
    error.refusedWhileLoggedIn =
        ftps_request_login_refused(handle) != 0 && logins_ && logins_->othersLoggedIn(loginKey_, handle);
    if (code != FTPS_READ_PEER_REFUSED) {
        return error;
    }
    std::int64_t length = 0;
    const unsigned char* der = ftps_request_certificate(handle, &length);
    if (der == nullptr || length <= 0) {
        return error;
    }
    Bytes bytes(der, der + length);
    // Must come before the move below, which empties bytes.
    error.certificateWasApproved = pins_->contains(bytes);
    try {
        error.certificate.emplace(
            std::move(bytes), FTPRequestError::issueForVerificationError(ftps_request_verify_error(handle)));
    } catch (const RemoteError&) {
        // Bytes that are no certificate leave nothing for the user to approve: the error then reads as an
        // invalid certificate.
    }
    return error;
}

// Takes the same lock as read, so it waits for a read in progress.
std::string RawFTPSRequest::headers() {
    std::lock_guard lock(callMutex_);
    return repairedUTF8(ftps_request_headers(handle_.get()));
}

void RawFTPSRequest::cancel() noexcept {
    ftps_request_cancel(handle_.get());
}

// Cancelling first makes a blocked read give up the lock; locking first would wait for that read
// to end by itself. A cancelled read also finishes the handle, so finishing can happen twice.
void RawFTPSRequest::close() noexcept {
    cancel();
    std::lock_guard lock(callMutex_);
    ftps_request_finish(handle_.get());
}

} // namespace quillmere
