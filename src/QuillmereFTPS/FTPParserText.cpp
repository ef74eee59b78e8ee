/*
 * Turns raw listing and reply bytes into numbers, pieces, day counts and case-mapped strings. The
 * splitters return views into the caller's buffer, so that buffer must outlive the pieces. Nothing
 * here throws on bad digits: the number reader answers with none. The date functions trust their
 * caller to have checked the month. Both case functions go through one helper that needs ICU just
 * for text with non-ASCII bytes.
 */
#include "QuillmereFTPS/FTPParserText.h"

#include <algorithm>
#include <limits>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quillmere::ftptext {

std::optional<std::uint64_t> decimalUInt64(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    // Checked after the sign is removed, so a lone "+" gives none just as an empty text does.
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!isASCIIDigit(c)) {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, digit 5 still fits and gives the maximum, while digit 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (value > (maximum - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

bool holdsLineBreakOrNUL(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c == '\0' || c == '\n' || c == '\r'; });
}

std::vector<std::string_view> splitAtCRLF(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

std::vector<std::string_view> splitAtSpaces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        // Without a further space, find returns npos and min turns it into the text's end, so the
        // last piece is kept and the loop then stops.
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month indexes the table unchecked, so it must already be 1 to 12.
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

std::int64_t daysSinceUnixEpoch(int year, int month, int day) {
    // Counting years from March puts the leap day at the end of a year, so January and February
    // belong to the year before.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    // Division truncates toward zero, so negative years are shifted first to round down and keep
    // yearOfEra within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yearOfEra = y - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days. For 1970-01-01, y is 1969, era 4, yearOfEra 369,
    // dayOfYear 306 and dayOfEra 135080; 584388 + 135080 - 719468 gives 0.
    return era * 146097 + dayOfEra - 719468;
}

namespace {

enum class CaseMapping { lower, upper };

std::string mapped(std::string_view text, CaseMapping mapping) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
    // ICU takes a 32-bit length, so a longer text gets the ASCII mapping alone and its other bytes
    // stay as they are.
    if (ascii || text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        std::string result(text);
        for (char& c : result) {
            if (mapping == CaseMapping::lower && c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            } else if (mapping == CaseMapping::upper && c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return result;
    }
    // The result can differ in length from the input: "ß" in upper case becomes "SS".
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    if (mapping == CaseMapping::lower) {
        unicode.toLower(icu::Locale::getRoot());
    } else {
        unicode.toUpper(icu::Locale::getRoot());
    }
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

} // namespace

std::string lowercased(std::string_view text) {
    return mapped(text, CaseMapping::lower);
}
std::string uppercased(std::string_view text) {
    return mapped(text, CaseMapping::upper);
}

} // namespace quillmere::ftptext
