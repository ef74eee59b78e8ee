/*
 * Pins the text form of log timestamps from both sides: formatting a date, taking its UTC day and
 * parsing the text back. Formatting is held against spelled-out strings, while the round trip
 * holds the formatter, the parser and logMicroseconds against one another. The day test changes
 * the time zone of the whole process while it runs; the others share no state.
 */
#include "QuillmereLogging/LogTimestamp.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(LogTimestamp, FormatsUTCWithMicroseconds) {
    struct Case {
        double unixSeconds;
        const char* text;
    };
    // The values sit on boundaries, such as one microsecond either side of a UTC midnight, a leap
    // day and the epoch. For -0.25 the seconds must round down, not toward zero: -1 s plus 750000
    // microseconds gives 23:59:59.750000.
    const Case cases[] = {
        {978307200.0, "2001-01-01 00:00:00.000000+0000"},
        {1709337599.999999, "2024-03-01 23:59:59.999999+0000"},
        {1709337600.000001, "2024-03-02 00:00:00.000001+0000"},
        {1709164800.5, "2024-02-29 00:00:00.500000+0000"},
        {0.0, "1970-01-01 00:00:00.000000+0000"},
        {-0.25, "1969-12-31 23:59:59.750000+0000"},
        {4102444799.0, "2099-12-31 23:59:59.000000+0000"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(formatLogTimestamp(Date::fromUnixSeconds(item.unixSeconds)), item.text) << item.unixSeconds;
    }
}

TEST(LogTimestamp, DayIsTheUTCDateWhateverTheLocalZone) {
    setenv("TZ", "Pacific/Kiritimati", 1); // UTC+14: local dates differ from UTC for most of the day
    tzset();
    // At UTC+14 this instant is already 13:59:59 on 2 March, so a day taken from local time would
    // fail here.
    EXPECT_EQ(logDayText(Date::fromUnixSeconds(1709337599.999999)), "2024-03-01");
    EXPECT_EQ(logDayText(Date::fromUnixSeconds(1709337600.0)), "2024-03-02");
    unsetenv("TZ");
    tzset();
}

TEST(LogTimestamp, ParsesWhatItWritesBackToTheSameMicrosecond) {
    // 731000000.9999995 lies about half a microsecond below a whole second: if its fraction rounds
    // up, the carry must reach the seconds in the text and in logMicroseconds alike.
    for (const double seconds : {0.0, 731000000.123456, 731000000.9999995, -1234.000001, 1e9 + 0.7}) {
        const Date date{seconds};
        const auto parsed = parseLogTimestamp(formatLogTimestamp(date));
        ASSERT_TRUE(parsed.has_value()) << seconds;
        // Compared as whole microseconds, since a double can hold a finer fraction than the six
        // digits written.
        EXPECT_EQ(logMicroseconds(*parsed), logMicroseconds(date)) << seconds;
        EXPECT_EQ(formatLogTimestamp(*parsed), formatLogTimestamp(date)) << seconds;
    }
}

TEST(LogTimestamp, AppliesTheZoneOffset) {
    // The offset is taken off the written time: 13:30 less 1:30 and 07:00 plus 5:00 both give
    // 12:00 UTC.
    const auto utc = parseLogTimestamp("2024-03-01 12:00:00.000000+0000");
    const auto ahead = parseLogTimestamp("2024-03-01 13:30:00.000000+0130");
    const auto behind = parseLogTimestamp("2024-03-01 07:00:00.000000-0500");
    ASSERT_TRUE(utc && ahead && behind);
    EXPECT_EQ(*ahead, *utc);
    EXPECT_EQ(*behind, *utc);
}

TEST(LogTimestamp, RejectsAnythingButTheExactForm) {
    const char* rejected[] = {
        "",
        "2024-03-01 12:00:00.000000",                                  // no offset
        "2024-03-01 12:00:00.000+0000",                                // three fractional digits
        "2024-03-01 12:00:00.0000000+0000",                            // seven
        "2024-03-01T12:00:00.000000+0000",                             // T separator
        "2024-03-01 12:00:00.000000Z",                                 // letter zone
        "2024-03-01 12:00:00.000000+00:00",                            // colon in offset
        "2024-13-01 12:00:00.000000+0000",                             // month 13
        "2023-02-29 12:00:00.000000+0000",                             // not a leap year
        "2024-04-31 12:00:00.000000+0000",                             // April has 30 days
        "2024-03-01 24:00:00.000000+0000",                             // hour 24
        "2024-03-01 12:60:00.000000+0000",                             // minute 60
        "2024-03-01 12:00:00.00000a+0000",                             // letter among digits
        "2024-03-01 12:00:00.000000+0000 ",                            // trailing space
        "\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-03-01 12:00:00.000000+0000", // non-ASCII digits
    };
    for (const char* text : rejected) {
        EXPECT_FALSE(parseLogTimestamp(text).has_value()) << text;
    }
    // The counterpart to the rejections: a parser that refused everything would pass the loop but
    // fail here.
    EXPECT_TRUE(parseLogTimestamp("2024-02-29 23:59:59.999999+0000").has_value());
}

} // namespace
} // namespace quillmere
