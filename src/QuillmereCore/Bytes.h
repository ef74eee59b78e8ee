/*
 * Copies text to bytes and back one for one, checking no encoding.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline std::string stringOf(const Bytes& bytes) {
    // The iterator range keeps embedded zero bytes.
    return std::string(bytes.begin(), bytes.end());
}

} // namespace quillmere
