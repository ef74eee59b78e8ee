/*
 * Parses, takes apart and rebuilds URLs, keeping each one as its exact text. Readers go through
 * parts(), which locates the authority and path afresh on every call, so no derived state can go
 * stale. Editors change the still-encoded path and splice it back with replacingPath, so existing
 * escapes are not decoded and encoded again. Stored text enters through parse, while fileURL
 * encodes a plain local path.
 */
#include "QuillmereTransfers/Job/URL.h"

#include "QuillmereCore/URIText.h"

#include <algorithm>
#include <vector>

namespace quillmere {

namespace {

bool isURLCharacter(char c) {
    return uri::isUnreserved(c) || uri::isSubDelimiter(c) ||
           std::string_view(":/?#[]@%").find(c) != std::string_view::npos;
}

// "%", "?" and "#" are left out so that they get escaped in a local name: "50%?" becomes
// "50%25%3F" and cannot be read as an escape or a query. "/" stays a separator.
bool isPathCharacter(char c) {
    return uri::isUnreserved(c) || uri::isSubDelimiter(c) || c == ':' || c == '@' || c == '/';
}

std::string percentEncodedPath(std::string_view path) {
    return uri::percentEncoded(path, isPathCharacter);
}

// Only called on text that parse() accepted, so every "%" starts a complete escape.
std::string percentDecoded(std::string_view text) {
    return uri::percentDecoded(text).value_or(std::string(text));
}

// Maps only ASCII A to Z, by setting bit 0x20 ('F' 0x46 becomes 'f' 0x66), so the result does not
// depend on the locale.
std::string lowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; });
    return result;
}

} // namespace

std::optional<URL> URL::parse(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !uri::isScheme(text.substr(0, colon))) {
        return std::nullopt;
    }
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (!isURLCharacter(c)) {
            return std::nullopt;
        }
        // The index does not skip past an escape; its two digits are ordinary URL characters and
        // pass on their own turn.
        if (c == '%' && !uri::isEscapeAt(text, index)) {
            return std::nullopt;
        }
    }
    return URL(std::string(text));
}

URL URL::fileURL(std::string_view absolutePath, bool isDirectory) {
    std::string path(absolutePath);
    if (path.empty() || path.front() != '/') {
        path.insert(path.begin(), '/');
    }
    if (isDirectory && path.back() != '/') {
        path += '/';
    }
    return URL("file://" + percentEncodedPath(path));
}

URL::Parts URL::parts() const {
    const std::size_t colon = text_.find(':');
    // For the empty URL find returns npos, and npos + 1 wraps to 0, which gives an empty path at
    // offset 0.
    Parts parts{colon + 1, text_.size(), {}, false};
    std::string_view rest = std::string_view(text_).substr(colon + 1);
    if (rest.starts_with("//")) {
        const std::size_t authorityBegin = colon + 3;
        std::size_t authorityEnd = text_.find_first_of("/?#", authorityBegin);
        if (authorityEnd == std::string::npos) {
            authorityEnd = text_.size();
        }
        parts.authority = std::string_view(text_).substr(authorityBegin, authorityEnd - authorityBegin);
        parts.hasAuthority = true;
        parts.pathBegin = authorityEnd;
    }
    const std::size_t pathEnd = text_.find_first_of("?#", parts.pathBegin);
    parts.pathEnd = pathEnd == std::string::npos ? text_.size() : pathEnd;
    return parts;
}

std::string URL::scheme() const {
    return lowercased(std::string_view(text_).substr(0, text_.find(':')));
}

bool URL::isFileURL() const {
    return scheme() == "file";
}

bool URL::hasDirectoryPath() const {
    const Parts p = parts();
    return p.pathEnd > p.pathBegin && text_[p.pathEnd - 1] == '/';
}

std::string URL::path() const {
    const Parts p = parts();
    std::string decoded =
        percentDecoded(std::string_view(text_).substr(p.pathBegin, p.pathEnd - p.pathBegin));
    while (decoded.size() > 1 && decoded.back() == '/') {
        decoded.pop_back();
    }
    return decoded;
}

std::optional<std::string> URL::fileSystemPath() const {
    if (!isFileURL()) {
        return std::nullopt;
    }
    const Parts p = parts();
    if (p.hasAuthority && !p.authority.empty() && lowercased(p.authority) != "localhost") {
        return std::nullopt;
    }
    std::string local = path();
    if (local.empty() || local.front() != '/' || local.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return local;
}

std::string URL::lastPathComponent() const {
    const std::string full = path();
    if (full == "/") {
        return full;
    }
    const std::size_t slash = full.rfind('/');
    return slash == std::string::npos ? full : full.substr(slash + 1);
}

// The path must already be encoded, since nothing is checked or escaped here. Text before and
// after the path, including a query or fragment, is kept.
URL URL::replacingPath(std::string_view encodedPath) const {
    const Parts p = parts();
    return URL(text_.substr(0, p.pathBegin) + std::string(encodedPath) + text_.substr(p.pathEnd));
}

// Only the new component is encoded. A "/" inside it stays a separator, so a caller that wants a
// single name must rule that out first.
URL URL::appendingPathComponent(std::string_view component, bool isDirectory) const {
    const Parts p = parts();
    std::string encoded = text_.substr(p.pathBegin, p.pathEnd - p.pathBegin);
    if (encoded.empty() || encoded.back() != '/') {
        encoded += '/';
    }
    encoded += percentEncodedPath(component);
    if (isDirectory && encoded.back() != '/') {
        encoded += '/';
    }
    return replacingPath(encoded);
}

// Trailing slashes go first, so "/a/b/" and "/a/b" both give "/a/". The root stays "/", and a path
// without any slash becomes empty.
URL URL::deletingLastPathComponent() const {
    const Parts p = parts();
    std::string encoded = text_.substr(p.pathBegin, p.pathEnd - p.pathBegin);
    while (encoded.size() > 1 && encoded.back() == '/') {
        encoded.pop_back();
    }
    const std::size_t slash = encoded.rfind('/');
    encoded = slash == std::string::npos ? std::string() : encoded.substr(0, slash + 1);
    return replacingPath(encoded);
}

// Works on the text alone and does not look at the disk, so symbolic links are not resolved. Empty
// inner segments survive: "/a//b" is unchanged.
URL URL::standardized() const {
    const Parts p = parts();
    const std::string_view encoded = std::string_view(text_).substr(p.pathBegin, p.pathEnd - p.pathBegin);
    if (encoded.empty()) {
        return *this;
    }
    const bool absolute = encoded.front() == '/';
    std::vector<std::string_view> segments;
    bool trailingSlash = encoded.back() == '/';
    std::size_t begin = absolute ? 1 : 0;
    while (begin <= encoded.size()) {
        std::size_t end = encoded.find('/', begin);
        if (end == std::string_view::npos) {
            end = encoded.size();
        }
        const std::string_view segment = encoded.substr(begin, end - begin);
        const bool last = end == encoded.size();
        if (segment == ".") {
            trailingSlash = trailingSlash || last;
        } else if (segment == "..") {
            // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a".
            if (!segments.empty()) {
                segments.pop_back();
            }
            // A final "." or ".." names a folder, so "/a/b/.." becomes "/a/" with its slash.
            trailingSlash = trailingSlash || last;
        } else if (!(last && segment.empty())) {
            segments.push_back(segment);
        }
        begin = end + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t index = 0; index < segments.size(); ++index) {
        if (index > 0) {
            result += '/';
        }
        result += segments[index];
    }
    if (trailingSlash && !segments.empty()) {
        result += '/';
    }
    return replacingPath(result);
}

namespace json {

Json encodeURL(const URL& url) {
    return url.absoluteString();
}

// Throws JsonDecodingError for text that parse refuses. That includes "", so an empty URL written
// by encodeURL cannot be read back.
URL decodeURL(const Json& value, std::string_view context) {
    std::optional<URL> url = URL::parse(decodeString(value, context));
    if (!url) {
        throw JsonDecodingError("invalid URL at " + std::string(context));
    }
    return *url;
}

} // namespace json

} // namespace quillmere
