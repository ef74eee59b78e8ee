#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// What a second start of the application hands to the running one: bring a window forward, or an address
// that the desktop opened with the application (the browser's return from a sign-in). On the wire it is one
// JSON line, {"activate":true} or {"url":"…"}, answered by the line "ok".
struct InstanceMessage {
    // A line longer than this, newline included, is refused by both ends.
    static constexpr std::size_t sizeLimit = 64 * 1024;

    // Empty: activate.
    std::optional<std::string> url;

    static InstanceMessage activate() { return {}; }
    static InstanceMessage opening(std::string url) { return InstanceMessage{std::move(url)}; }

    // The message of a start with these arguments (the program name left out): the first argument that is an
    // absolute address with a scheme, as the desktop passes one; else activate.
    static InstanceMessage fromArguments(const std::vector<std::string>& arguments);

    // The JSON line, newline included.
    std::string encoded() const;
    // The message of one line (without its newline); none for anything but the two forms above.
    static std::optional<InstanceMessage> decode(std::string_view line);

    friend bool operator==(const InstanceMessage&, const InstanceMessage&) = default;
};

} // namespace quillmere
