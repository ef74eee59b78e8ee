/*
 * Converts between Date and the UTC text of log lines and day files. Both directions work in whole
 * microseconds: formatting rounds the date, shifts it to the Unix epoch and splits it by floor
 * division into day, second of day and fraction, while parsing checks the text and runs the same
 * steps backwards. The calendar part turns dates into day counts from 1970-01-01 and back. The day
 * number and day text rest on the same rounding, so they agree on where a day ends.
 */
#include "QuillmereLogging/LogTimestamp.h"

#include <cmath>

namespace quillmere {

namespace {

constexpr std::int64_t microsecondsPerSecond = 1'000'000;
constexpr std::int64_t secondsPerDay = 86'400;
// Equals 11,323 whole days, which puts the reference date at 2001-01-01 00:00 UTC; being whole
// days, the shift leaves the time of day unchanged.
constexpr std::int64_t referenceDateUnixSeconds = 978'307'200;

// Rounds down where C++ division rounds toward zero. For -1 second and 86,400 the plain quotient
// is 0, but the result here is -1, so a moment before 1970 falls on the preceding day.
std::int64_t floorDivide(std::int64_t value, std::int64_t divisor) {
    std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no other month.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = floorDivide(year, 400);
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 1970-01-01 the shifted year is 1969: era 4, year of era 369, day of year 306 and day of
    // era 135,080. 4 * 146,097 + 135,080 is 719,468, so the result is 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

CivilDate civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = floorDivide(days, 146097);
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365. On the last day of an era, 146,096, this
    // gives (146,096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400, a year too
    // many.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    // Index 0 is March, so 10 and 11 are January and February, which get the year back that the
    // March count took from them.
    const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeapYear(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned daysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, since it indexes the table directly.
    return month == 2 && isLeapYear(year) ? 29 : lengths[month - 1];
}

// Reads exactly `count` ASCII digits at `position`.
std::optional<std::int64_t> digits(std::string_view text, std::size_t position, std::size_t count) {
    if (position + count > text.size()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (std::size_t index = position; index < position + count; ++index) {
        const char character = text[index];
        if (character < '0' || character > '9') {
            return std::nullopt;
        }
        value = value * 10 + (character - '0');
    }
    return value;
}

// Appends `value` (not negative) with exactly `width` digits.
void appendDigits(std::string& text, std::int64_t value, int width) {
    // The buffer limits width to 20. Digits beyond width are dropped from the left, so callers
    // pass values that fit.
    char digits[20];
    for (int index = width - 1; index >= 0; --index) {
        digits[index] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    text.append(digits, static_cast<std::size_t>(width));
}

bool hasCharacter(std::string_view text, std::size_t position, char expected) {
    return position < text.size() && text[position] == expected;
}

} // namespace

std::int64_t logMicroseconds(Date date) {
    return std::llround(date.timeIntervalSinceReferenceDate * static_cast<double>(microsecondsPerSecond));
}

std::string formatLogTimestamp(Date date) {
    const std::int64_t unixMicroseconds =
        logMicroseconds(date) + referenceDateUnixSeconds * microsecondsPerSecond;
    // Rounding down keeps the fraction between 0 and 999,999 before 1970 too: -250,000
    // microseconds become second -1 and fraction 750,000, written as 23:59:59.750000.
    const std::int64_t unixSeconds = floorDivide(unixMicroseconds, microsecondsPerSecond);
    const std::int64_t fraction = unixMicroseconds - unixSeconds * microsecondsPerSecond;
    const std::int64_t days = floorDivide(unixSeconds, secondsPerDay);
    const std::int64_t secondOfDay = unixSeconds - days * secondsPerDay;
    const CivilDate civil = civilFromDays(days);

    // Written digit by digit: this runs for every record, and printf-style formatting costs several times
    // more.
    std::string text;
    // Years that do not fit four digits are written at their own length, and parseLogTimestamp
    // does not accept the result.
    if (civil.year < 0 || civil.year > 9999) {
        text = std::to_string(civil.year);
    } else {
        appendDigits(text, civil.year, 4);
    }
    text += '-';
    appendDigits(text, civil.month, 2);
    text += '-';
    appendDigits(text, civil.day, 2);
    text += ' ';
    appendDigits(text, secondOfDay / 3600, 2);
    text += ':';
    appendDigits(text, secondOfDay / 60 % 60, 2);
    text += ':';
    appendDigits(text, secondOfDay % 60, 2);
    text += '.';
    appendDigits(text, fraction, 6);
    text += "+0000";
    return text;
}

// Needs no shift to the Unix epoch, because the reference date is itself a UTC midnight. Day 0 is
// 2001-01-01, and one microsecond earlier gives -1.
std::int64_t logDayNumber(Date date) {
    return floorDivide(logMicroseconds(date), secondsPerDay * microsecondsPerSecond);
}

// Takes the day after rounding, so a time 0.4 microseconds before midnight already belongs to the
// next day, as it does in its log line.
std::string logDayText(Date date) {
    return formatLogTimestamp(date).substr(0, 10);
}

std::optional<Date> parseLogTimestamp(std::string_view text) {
    // yyyy-MM-dd HH:mm:ss.SSSSSS+hhmm
    constexpr std::size_t length = 31;
    if (text.size() != length || !hasCharacter(text, 4, '-') || !hasCharacter(text, 7, '-') ||
        !hasCharacter(text, 10, ' ') || !hasCharacter(text, 13, ':') || !hasCharacter(text, 16, ':') ||
        !hasCharacter(text, 19, '.') || !(hasCharacter(text, 26, '+') || hasCharacter(text, 26, '-'))) {
        return std::nullopt;
    }
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    const auto fraction = digits(text, 20, 6);
    const auto offsetHours = digits(text, 27, 2);
    const auto offsetMinutes = digits(text, 29, 2);
    if (!year || !month || !day || !hour || !minute || !second || !fraction || !offsetHours ||
        !offsetMinutes) {
        return std::nullopt;
    }
    // The order matters: the month is checked before daysInMonth uses it as an index. A second of
    // 60 is refused.
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, static_cast<unsigned>(*month)) ||
        *hour > 23 || *minute > 59 || *second > 59 || *offsetHours > 23 || *offsetMinutes > 59) {
        return std::nullopt;
    }
    // The sign covers hours and minutes together, so "-0030" is -1,800 seconds. The offset is
    // subtracted below to reach UTC: 12:00 at "+0200" becomes 10:00.
    const std::int64_t offsetSeconds =
        (*offsetHours * 3600 + *offsetMinutes * 60) * (text[26] == '-' ? -1 : 1);
    const std::int64_t unixSeconds =
        daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * secondsPerDay +
        *hour * 3600 + *minute * 60 + *second - offsetSeconds;
    const std::int64_t microseconds =
        (unixSeconds - referenceDateUnixSeconds) * microsecondsPerSecond + *fraction;
    return Date{static_cast<double>(microseconds) / static_cast<double>(microsecondsPerSecond)};
}

} // namespace quillmere
