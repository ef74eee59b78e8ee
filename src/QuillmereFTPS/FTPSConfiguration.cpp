/*
 * Builds the settings one connection's requests share, and the URL each request is sent to. A path
 * is first checked for bytes that cannot be sent, then percent-encoded and joined to the host and
 * port. The finished text is parsed again with libcurl's URL parser and refused unless host and
 * port come back unchanged. The connection share wraps a handle of the C layer and releases it on
 * destruction.
 */
#include "QuillmereFTPS/FTPSConfiguration.h"

#include "QuillmereCore/ConnectionValidationError.h"
#include "QuillmereCore/CurlGlobal.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereFTPS/FTPSCurl.h"

#include <algorithm>
#include <curl/curl.h>
#include <memory>

namespace quillmere {

namespace {

constexpr std::string_view unreservedPathCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/";

// Works byte by byte and leaves "/" as a separator: "/a b" becomes "/a%20b", and a two-byte "é"
// becomes "%C3%A9". A "?", "#" or "%" in a file name is escaped too, so it cannot start a query or
// fragment or pass for an escape.
std::string percentEncoded(std::string_view path) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (const char c : path) {
        if (unreservedPathCharacters.find(c) != std::string_view::npos) {
            encoded += c;
            continue;
        }
        // Where char is signed, a byte above 0x7F would be negative and give a negative table
        // index without this cast.
        const auto byte = static_cast<unsigned char>(c);
        encoded += '%';
        encoded += hexDigits[byte >> 4];
        encoded += hexDigits[byte & 0x0F];
    }
    return encoded;
}

struct URLDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// Null stands for a part the URL does not have as well as for a failed read. The text is allocated
// by libcurl and must go back through curl_free, which the deleter does.
std::unique_ptr<char, CurlTextDeleter> urlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) {
        return nullptr;
    }
    return std::unique_ptr<char, CurlTextDeleter>(text);
}

// A host text that bends the URL (user information, another path, a query) would send the request elsewhere:
// the URL must parse back to exactly the host, port and path it was built from, with no user information.
bool parsesBackAs(const std::string& text, const std::string& host, std::uint16_t port) {
    quillmere_curl_global_init();
    std::unique_ptr<CURLU, URLDeleter> url(curl_url());
    // The flag lets the parser accept a scheme that this libcurl was built without, so a missing
    // protocol is not mistaken for a bad host.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return false;
    }
    // A host of "a@b" would parse as user "a" on host "b" and is caught here.
    if (urlPart(url.get(), CURLUPART_USER) || urlPart(url.get(), CURLUPART_PASSWORD) ||
        urlPart(url.get(), CURLUPART_QUERY) || urlPart(url.get(), CURLUPART_FRAGMENT)) {
        return false;
    }
    const auto parsedHost = urlPart(url.get(), CURLUPART_HOST);
    const auto parsedPort = urlPart(url.get(), CURLUPART_PORT);
    // A host of "a/b" leaves the port inside the path, so no port is found and the check fails.
    return parsedHost && parsedPort && host == parsedHost.get() && std::to_string(port) == parsedPort.get();
}

} // namespace

bool containsLineBreakOrNUL(std::string_view text) {
    // The explicit length 3 is needed because the set begins with NUL; without it the literal
    // would count as empty and nothing would be found.
    return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

bool isRequestablePath(std::string_view path) {
    // libcurl decodes the URL's path and refuses every byte below 0x20 in it, escaped or not, so that no
    // command line it sends can hold one: it fails such a request itself, before any command, as a malformed
    // URL.
    return std::none_of(path.begin(), path.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::shared_ptr<FTPSConnectionShare> FTPSConnectionShare::make() {
    FTPSCurlShare* handle = ftps_share_create();
    if (handle == nullptr) {
        return nullptr;
    }
    return std::make_shared<FTPSConnectionShare>(handle);
}

FTPSConnectionShare::~FTPSConnectionShare() {
    ftps_share_release(handle_);
}

FTPSConfiguration FTPSConfiguration::make(ConnectionProfile profile, std::string password,
                                          std::chrono::milliseconds timeout,
                                          std::optional<std::string> certificateAuthorityFile,
                                          CertificateApprovalHandler approveCertificate, AppLogger logger) {
    // The profile is copied here because it is moved into the result below, so this has to come
    // first.
    auto trust = std::make_shared<FTPSCertificateTrust>(profile, std::move(approveCertificate));
    return FTPSConfiguration{UUID::random(),
                             std::move(logger),
                             std::move(profile),
                             std::move(password),
                             timeout,
                             std::move(certificateAuthorityFile),
                             std::move(trust),
                             FTPSConnectionShare::make(),
                             nullptr,
                             {}};
}

std::string FTPSConfiguration::sessionTag() const {
    return "session=" + diagnosticID.uuidString();
}

std::string FTPSConfiguration::url(std::string_view path) const {
    // Runs before the wider check, which would also refuse NUL, LF and CR but with a different
    // error. A tab passes here and fails the next check.
    if (path.empty() || containsLineBreakOrNUL(path)) {
        throw RemoteError::invalidResponse();
    }
    if (!isRequestablePath(path)) {
        throw RemoteError::unrequestableName();
    }
    const std::string scheme =
        profile.connectionProtocol == ConnectionProtocol::ftpsImplicit ? "ftps" : "ftp";
    std::string host = profile.host;
    // An IPv6 address needs brackets, or its colons would run into the port: "::1" becomes
    // "[::1]". One already in brackets is left alone.
    if (host.find(':') != std::string::npos && !host.starts_with('[')) {
        host = "[" + host + "]";
    }
    // The path keeps its own leading slash after the separator, so "/pub" gives "//pub", which
    // libcurl takes from the server's root instead of the login folder.
    const std::string text =
        scheme + "://" + host + ":" + std::to_string(profile.port) + "/" + percentEncoded(path);
    if (host.empty() || !parsesBackAs(text, host, profile.port)) {
        throw ConnectionValidationError(ConnectionValidationError::Case::invalidHost);
    }
    return text;
}

} // namespace quillmere
