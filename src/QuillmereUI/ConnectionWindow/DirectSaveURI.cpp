/*
 * Turns the URI that a drop target wrote into a local file URL. directSaveDestination() takes off
 * the scheme, splits the host from the path, checks the host and only then decodes the path; each
 * form it rejects ends in the same DownloadError. With an empty own host name, such as
 * localHostName() returns on failure, only an empty host or "localhost" passes.
 */
#include "QuillmereUI/ConnectionWindow/DirectSaveURI.h"

#include "QuillmereTransfers/Job/DownloadError.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <unistd.h>

namespace quillmere {

namespace {

std::optional<int> hexValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    // The cast matters: std::tolower() is undefined for negative values, which a plain char may
    // hold for bytes above 127.
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(digit)));
    if (lower >= 'a' && lower <= 'f') {
        return lower - 'a' + 10;
    }
    return std::nullopt;
}

// Decodes every "%XX"; nullopt for a broken escape or a NUL, which no path can hold.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            decoded.push_back(text[at]);
            continue;
        }
        const auto high = at + 2 < text.size() ? hexValue(text[at + 1]) : std::nullopt;
        const auto low = at + 2 < text.size() ? hexValue(text[at + 2]) : std::nullopt;
        if (!high || !low || (*high == 0 && *low == 0)) {
            return std::nullopt;
        }
        // "%2F" gives 2 * 16 + 15 = 47, a "/". Adding 2 then lands on the last digit, and the
        // loop's own step moves past it.
        decoded.push_back(static_cast<char>(*high * 16 + *low));
        at += 2;
    }
    return decoded;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

URL directSaveDestination(std::string_view uri, std::string_view ownHostName) {
    constexpr std::string_view scheme = "file:";
    if (uri.size() < scheme.size() || !equalIgnoringCase(uri.substr(0, scheme.size()), scheme)) {
        throw DownloadError::invalidDestination();
    }
    std::string_view rest = uri.substr(scheme.size());
    std::string_view host;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        host = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    const bool local = host.empty() || equalIgnoringCase(host, "localhost") ||
                       (!ownHostName.empty() && equalIgnoringCase(host, ownHostName));
    const std::optional<std::string> path = local ? percentDecoded(rest) : std::nullopt;
    if (!path || !path->starts_with('/')) {
        throw DownloadError::invalidDestination();
    }
    return URL::fileURL(*path);
}

std::string localHostName() {
    std::array<char, 256> name{};
    // The call is offered one byte less than the zero-filled array holds, so even a truncated name
    // ends in a NUL.
    if (gethostname(name.data(), name.size() - 1) != 0) {
        return {};
    }
    return std::string(name.data());
}

} // namespace quillmere
