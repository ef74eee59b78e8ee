#pragma once

#include "QuillmereCore/Json.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere {

// One HTTP request to the service, as the client builds it before sending.
struct BackendRequest {
    std::string method = "GET";
    std::string url;
    // The URL's path in its percent-encoded form: what log lines name instead of the URL.
    std::string path;
    // The longest wait without a byte moving either way.
    std::chrono::seconds timeLimit{30};
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;

    // Replaces any header of the same name (letter case aside).
    void setHeader(std::string_view name, std::string value);
    std::optional<std::string> header(std::string_view name) const;
    // The compact JSON text of `value` as the body, and "Content-Type: application/json". Whatever the
    // encoder throws (text that is not UTF-8) reaches the caller, and the request is left unchanged.
    void setJSONBody(const Json& value);
};

// How each request's transfer is made; a new value is asked for every request.
struct TransportOptions {
    static constexpr std::size_t defaultResponseCap = 1024 * 1024;

    // Applies instead of a request's own time limit when shorter (tests shorten it).
    std::optional<std::chrono::milliseconds> maximumInactivity;
    // The largest answer body kept; a longer one is an answer this version cannot read.
    std::size_t responseCap = defaultResponseCap;
    // The URL schemes a transfer may use, comma-separated.
    std::string schemes = "https";
};

} // namespace quillmere
