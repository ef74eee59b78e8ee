/*
 * Splits a URI reference by peeling parts off in a fixed order: scheme, fragment, query,
 * authority, then whatever is left as the path. Each part is checked against the characters it may
 * hold and stored still percent-encoded, so string() can join the parts back together. Decoding
 * waits until queryItems() has split the query. A failed check makes parse() return none, not a
 * partly filled result.
 */
#include "QuillmereBackend/URLComponents.h"

#include "QuillmereCore/URIText.h"
#include "QuillmereCore/Unicode.h"

#include <algorithm>

namespace quillmere {

namespace {

using uri::isDigit;
using uri::isSubDelimiter;
using uri::isUnreserved;

// Whether every character is an unreserved one, a sub-delimiter, a well-formed "%HH", or one of `extra`.
bool consistsOf(std::string_view text, std::string_view extra) {
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (c == '%') {
            if (!uri::isEscapeAt(text, index)) {
                return false;
            }
            // Skips the two hex digits; the loop's own increment then moves to the next character.
            index += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelimiter(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// An IP literal: "[" then an IPv6 address or a future form, then "]". The inside is checked for its
// alphabet only; no name lookup ever sees it.
bool isIPLiteral(std::string_view host) {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') {
        return false;
    }
    return consistsOf(host.substr(1, host.size() - 2), ":");
}

// Splits "user:password@host:port" and fills components as it goes. On false some members may
// already be set, so the caller must discard the object, as parse() does.
bool parseAuthority(std::string_view authority, URLComponents& components) {
    const auto at = authority.find('@');
    if (at != std::string_view::npos) {
        const std::string_view userInformation = authority.substr(0, at);
        if (!consistsOf(userInformation, ":")) {
            return false;
        }
        // The first colon ends the user: "a:b:c@h" gives user "a" and password "b:c".
        const auto colon = userInformation.find(':');
        components.user = std::string(userInformation.substr(0, colon));
        if (colon != std::string_view::npos) {
            components.password = std::string(userInformation.substr(colon + 1));
        }
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view rest;
    // Colons inside the brackets belong to the address, so the port is looked for after "]":
    // "[::1]:80" gives host "[::1]" and rest ":80".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
        if (!isIPLiteral(host)) {
            return false;
        }
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
        // No extra characters are allowed, so in "a@b@c" the remaining host "b@c" fails.
        if (!consistsOf(host, "")) {
            return false;
        }
    }
    components.host = std::string(host);
    if (!rest.empty()) {
        const std::string_view digits = rest.substr(1);
        // all_of is true for no digits, so "host:" passes with an empty port, which string()
        // writes back as a lone colon.
        if (rest.front() != ':' || !std::all_of(digits.begin(), digits.end(), isDigit)) {
            return false;
        }
        components.port = std::string(digits);
    }
    return true;
}

} // namespace

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
    URLComponents components;
    // A colon marks a scheme only before any "/", "?" or "#": "a:b" has the scheme "a", while
    // "a/b:c" is all path.
    const auto firstDelimiter = text.find_first_of(":/?#");
    if (firstDelimiter != std::string_view::npos && text[firstDelimiter] == ':') {
        const std::string_view scheme = text.substr(0, firstDelimiter);
        if (!uri::isScheme(scheme)) {
            return std::nullopt;
        }
        components.scheme = std::string(scheme);
        text.remove_prefix(firstDelimiter + 1);
    }
    // The fragment is cut off before the query because it may itself contain "?", which would
    // otherwise be taken for the start of a query.
    const auto hash = text.find('#');
    if (hash != std::string_view::npos) {
        const std::string_view fragment = text.substr(hash + 1);
        if (!consistsOf(fragment, ":@/?")) {
            return std::nullopt;
        }
        components.fragment = std::string(fragment);
        text = text.substr(0, hash);
    }
    const auto question = text.find('?');
    if (question != std::string_view::npos) {
        const std::string_view query = text.substr(question + 1);
        if (!consistsOf(query, ":@/?")) {
            return std::nullopt;
        }
        components.query = std::string(query);
        text = text.substr(0, question);
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        // Query and fragment are gone by now, so the next slash alone ends the authority; it stays
        // as the first character of the path.
        const auto slash = text.find('/');
        if (!parseAuthority(text.substr(0, slash), components)) {
            return std::nullopt;
        }
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    }
    if (!consistsOf(text, ":@/")) {
        return std::nullopt;
    }
    components.path = std::string(text);
    return components;
}

// Splits before decoding, so an encoded "%26" inside a value does not act as a separator.
// "a=1&&b=" gives "a" with "1", an empty name without a value, and "b" with an empty value.
std::optional<std::vector<URLQueryItem>> URLComponents::queryItems() const {
    if (!query) {
        return std::nullopt;
    }
    std::vector<URLQueryItem> items;
    std::string_view rest = *query;
    // An empty query gives an empty list, and a trailing "&" adds no item.
    while (!rest.empty()) {
        const auto ampersand = rest.find('&');
        const std::string_view item = rest.substr(0, ampersand);
        rest = ampersand == std::string_view::npos ? std::string_view() : rest.substr(ampersand + 1);
        const auto equals = item.find('=');
        auto name = uri::percentDecoded(item.substr(0, equals));
        if (!name || !unicode::isValidUTF8(*name)) {
            return std::nullopt;
        }
        URLQueryItem decoded{std::move(*name), std::nullopt};
        if (equals != std::string_view::npos) {
            auto value = uri::percentDecoded(item.substr(equals + 1));
            if (!value || !unicode::isValidUTF8(*value)) {
                return std::nullopt;
            }
            decoded.value = std::move(*value);
        }
        items.push_back(std::move(decoded));
    }
    return items;
}

std::string URLComponents::string() const {
    std::string text;
    if (scheme) {
        text += *scheme + ":";
    }
    if (host) {
        text += "//";
        if (user) {
            text += *user;
            if (password) {
                text += ":" + *password;
            }
            text += "@";
        }
        text += *host;
        if (port) {
            text += ":" + *port;
        }
    }
    text += path;
    if (query) {
        text += "?" + *query;
    }
    if (fragment) {
        text += "#" + *fragment;
    }
    return text;
}

std::string percentEncodedPathSegment(std::string_view text) {
    return uri::percentEncoded(
        text, [](char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@'; });
}

} // namespace quillmere
