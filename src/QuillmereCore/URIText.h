#pragma once

#include <optional>
#include <string>
#include <string_view>

// The character classes and percent-encoding of RFC 3986, for the code that reads and writes URLs.
namespace quillmere::uri {

inline bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

inline bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

inline bool isSubDelimiter(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A letter, then letters, digits, "+", "-" or ".".
bool isScheme(std::string_view text);

// Whether text[index] is a "%" followed by two hexadecimal digits.
bool isEscapeAt(std::string_view text, std::size_t index);

// Every byte for which `keep` is false written as "%HH" with upper-case digits.
std::string percentEncoded(std::string_view text, bool (*keep)(char));

// Every "%HH" decoded; none when a "%" does not start such an escape.
std::optional<std::string> percentDecoded(std::string_view text);

} // namespace quillmere::uri
