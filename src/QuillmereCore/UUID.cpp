/*
 * Makes, reads and writes 16-byte identifiers as 36 characters of text, with hyphens at the same
 * four places in both directions.
 */
#include "QuillmereCore/UUID.h"

#include "QuillmereCore/Crypto.h"

namespace quillmere {

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isHyphenPosition(std::size_t index) {
    return index == 8 || index == 13 || index == 18 || index == 23;
}

} // namespace

UUID UUID::random() {
    std::array<std::uint8_t, 16> bytes{};
    fillRandomBytes(bytes.data(), bytes.size());
    // The high four bits hold the version, 4, and the next line sets the top two bits of byte 8 to
    // the variant, binary 10: 0xFF becomes 0x4F here and 0xBF there.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> bytes{};
    std::size_t byteIndex = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        int high = hexValue(text[i]);
        // Each group between hyphens has an even number of digits, so i + 1 stays within the group
        // and the 32 digits fill exactly 16 bytes.
        int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes[byteIndex++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Byte 6 follows 12 digits and one hyphen, so its hyphen lands at index 13, as
        // isHyphenPosition expects.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(hexDigits[bytes_[i] >> 4]);
        text.push_back(hexDigits[bytes_[i] & 0x0F]);
    }
    return text;
}

} // namespace quillmere
