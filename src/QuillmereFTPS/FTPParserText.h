#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers shared by the FTP reply and listing parsers. Every delimiter they look for is ASCII, so
// they work on UTF-8 bytes directly: an ASCII byte never occurs inside a multi-byte sequence. All of them run
// in time linear in their input and never recurse.
namespace quillmere::ftptext {

inline bool isASCIIDigit(char c) {
    return c >= '0' && c <= '9';
}

// The white space of the listing patterns: ASCII space, tab, line feed, vertical tab, form feed, carriage
// return.
inline bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A decimal number of at most 64 bits unsigned: ASCII digits with an optional leading "+", nothing else.
std::optional<std::uint64_t> decimalUInt64(std::string_view text);

// Whether the text holds NUL, LF or CR, any of which would break an FTP command line.
bool holdsLineBreakOrNUL(std::string_view text);

// The pieces between CR LF pairs, in order; a text without CR LF is one piece.
std::vector<std::string_view> splitAtCRLF(std::string_view text);

// The pieces between single spaces, empty pieces dropped.
std::vector<std::string_view> splitAtSpaces(std::string_view text);

// Gregorian calendar rules (proleptic); `month` is 1 to 12.
bool isLeapYear(int year);
int daysInMonth(int year, int month);
// Days from 1970-01-01 to a date.
std::int64_t daysSinceUnixEpoch(int year, int month, int day);

// Full Unicode case mapping without a locale's special rules; bytes that are not UTF-8 become U+FFFD.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

} // namespace quillmere::ftptext
