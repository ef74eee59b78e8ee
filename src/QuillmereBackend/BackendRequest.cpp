/*
 * Keeps a request's headers as an ordered list in which setHeader replaces a name already there
 * instead of repeating it, and encodes JSON bodies. Storing and looking up share one comparison
 * that ignores letter case.
 */
#include "QuillmereBackend/BackendRequest.h"

#include <algorithm>
#include <cctype>

namespace quillmere {

namespace {

// The casts matter: std::tolower is undefined for a negative char.
bool sameName(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

void BackendRequest::setHeader(std::string_view name, std::string value) {
    const auto existing = std::find_if(headers.begin(), headers.end(),
                                       [&](const auto& header) { return sameName(header.first, name); });
    if (existing != headers.end()) {
        // The entry keeps its place and its first spelling.
        existing->second = std::move(value);
        return;
    }
    headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> BackendRequest::header(std::string_view name) const {
    const auto existing = std::find_if(headers.begin(), headers.end(),
                                       [&](const auto& header) { return sameName(header.first, name); });
    if (existing == headers.end()) {
        return std::nullopt;
    }
    return existing->second;
}

void BackendRequest::setJSONBody(const Json& value) {
    // Serializing comes first, so a throw leaves body and headers untouched.
    body = json::serialize(value);
    setHeader("Content-Type", "application/json");
}

} // namespace quillmere
