#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// A 128-bit identifier. Written as upper-case hyphenated text; read in either letter case.
class UUID {
public:
    UUID() = default;
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A random (version 4) identifier from the system's secure random source.
    static UUID random();
    static std::optional<UUID> parse(std::string_view text);

    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

} // namespace quillmere

template <>
struct std::hash<quillmere::UUID> {
    std::size_t operator()(const quillmere::UUID& id) const noexcept {
        std::size_t value = 0;
        for (auto byte : id.bytes()) {
            value = value * 131 + byte;
        }
        return value;
    }
};
