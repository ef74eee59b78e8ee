#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// One item of a query: "name" has no value, "name=" an empty one.
struct URLQueryItem {
    std::string name;
    std::optional<std::string> value;

    friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

// An RFC 3986 URI reference split into its parts, each kept in its percent-encoded form. Only what the
// service client needs: it parses, splits a query into items and encodes path segments; it never resolves
// one address against another or normalises anything, so what was received is what is checked.
struct URLComponents {
    std::optional<std::string> scheme;
    // Present when the reference has an authority ("//" after the scheme).
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;
    // The digits after the host's ":", empty when the colon stands alone.
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // None when the text is not a URI reference: a character outside the URI alphabet, a "%" not followed
    // by two hexadecimal digits, a malformed scheme, port or bracketed host.
    static std::optional<URLComponents> parse(std::string_view text);

    // The query's items in order, split at "&" and at each item's first "=", names and values
    // percent-decoded ("+" stays "+"). None without a query, or when a decoded text is not UTF-8.
    std::optional<std::vector<URLQueryItem>> queryItems() const;

    // The reference written back; parse(text)->string() == text.
    std::string string() const;
};

// A text as one path segment: every byte other than an unreserved character, a sub-delimiter, ":" or "@"
// is written as "%HH", so "/" becomes "%2F" and "%" becomes "%25".
std::string percentEncodedPathSegment(std::string_view text);

} // namespace quillmere
