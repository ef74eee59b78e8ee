/*
 * Checks URL schemes and converts between raw bytes and percent escapes, byte by byte. Decoding
 * has isEscapeAt confirm both digits before hexValue reads them.
 */
#include "QuillmereCore/URIText.h"

#include <algorithm>

namespace quillmere::uri {

namespace {

int hexValue(char c) {
    if (isDigit(c)) {
        return c - '0';
    }
    // Setting bit 0x20 lowers the letter: 'F' (0x46) becomes 'f' (0x66) and gives 15. The caller
    // must pass a hexadecimal digit.
    return (c | 0x20) - 'a' + 10;
}

} // namespace

bool isScheme(std::string_view text) {
    return !text.empty() && isAlpha(text.front()) && std::all_of(text.begin() + 1, text.end(), [](char c) {
        return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

bool isEscapeAt(std::string_view text, std::size_t index) {
    return index + 2 < text.size() && text[index] == '%' && isHexDigit(text[index + 1]) &&
           isHexDigit(text[index + 2]);
}

std::string percentEncoded(std::string_view text, bool (*keep)(char)) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        if (keep(c)) {
            encoded += c;
            continue;
        }
        // Unsigned, so that a byte above 0x7F cannot give a negative index: 0xE9 becomes "%E9".
        const auto byte = static_cast<unsigned char>(c);
        encoded += '%';
        encoded += digits[byte >> 4];
        encoded += digits[byte & 0x0F];
    }
    return encoded;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '%') {
            decoded += text[index];
            continue;
        }
        if (!isEscapeAt(text, index)) {
            return std::nullopt;
        }
        decoded += static_cast<char>(hexValue(text[index + 1]) * 16 + hexValue(text[index + 2]));
        // Skips the digits, so output is not decoded again: "%2541" gives "%41".
        index += 2;
    }
    return decoded;
}

} // namespace quillmere::uri
