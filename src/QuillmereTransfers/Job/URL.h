#pragma once

#include "QuillmereCore/Json.h"

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// An absolute URL kept as its exact text, which is also its stored form. Local items are file URLs
// ("file:///path", percent-encoded); a stored URL of another scheme is representable so that a check
// can refuse it instead of the reader failing.
class URL {
public:
    // The empty URL: no scheme and no path. Only a placeholder; parse and fileURL make real ones.
    URL() = default;

    // Text that is an absolute URL: a scheme, ":", then only URL characters with well-formed percent
    // escapes. nullopt for anything else (relative references, spaces, non-ASCII, stray "%").
    static std::optional<URL> parse(std::string_view text);
    // The file URL of an absolute local path; a folder URL ends in "/".
    static URL fileURL(std::string_view absolutePath, bool isDirectory = false);

    const std::string& absoluteString() const { return text_; }
    // Lower case, without the ":".
    std::string scheme() const;
    bool isFileURL() const;
    bool hasDirectoryPath() const;

    // The percent-decoded path, without a trailing "/" unless it is the root; empty when there is none.
    std::string path() const;
    // The local path of a file URL on this machine: nullopt for other schemes, a remote host, an empty
    // path, or a path that no system call can take (a NUL byte).
    std::optional<std::string> fileSystemPath() const;
    std::string lastPathComponent() const;

    URL appendingPathComponent(std::string_view component, bool isDirectory = false) const;
    URL deletingLastPathComponent() const;
    // The same URL with "." and ".." segments of its path resolved.
    URL standardized() const;

    friend bool operator==(const URL&, const URL&) = default;

private:
    explicit URL(std::string text) : text_(std::move(text)) {}

    struct Parts {
        std::size_t pathBegin;
        std::size_t pathEnd;
        std::string_view authority;
        bool hasAuthority;
    };
    Parts parts() const;
    URL replacingPath(std::string_view encodedPath) const;

    std::string text_;
};

namespace json {
Json encodeURL(const URL& url);
URL decodeURL(const Json& value, std::string_view context = "");
} // namespace json

} // namespace quillmere
