/*
 * Checks the parsing of plain LIST lines in the Unix and DOS forms, where the date is local time
 * and may lack its year. The parser depends on the process's time zone and on a "now" that the
 * caller passes in, so the tests fix both: a guard object sets TZ and restores it, and expected
 * dates are built with explicit UTC offsets. A line may give an entry, an entry without its size
 * or date, nothing at all, or one of two errors, and the tables keep these outcomes apart.
 */
#include "QuillmereCore/RemoteError.h"
#include "QuillmereFTPS/FTPListLineParser.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace quillmere {
namespace {

// Central European time: UTC+1 in winter, UTC+2 from the last Sunday of March to the last Sunday of October.
constexpr const char* centralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets the machine's time zone for one test and puts the previous one back.
class TimeZone {
public:
    // The old value is copied into a string at once, since the pointer from getenv may no longer
    // be valid after setenv. TZ belongs to the whole process, so nothing else may rely on local
    // time in another thread while a guard is alive.
    explicit TimeZone(const char* zone) {
        if (const char* previous = std::getenv("TZ")) {
            previous_ = previous;
        }
        set(zone);
    }
    // Guards can be nested: each puts back what it found, so they must end in the reverse order of
    // their creation, as scopes ensure.
    ~TimeZone() { set(previous_ ? previous_->c_str() : nullptr); }
    // A copy would restore the zone a second time, at a moment of its own.
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

    // A null zone removes the variable, which is not the same as setting it to an empty string.
    // Without tzset the C library could go on using the zone it read earlier.
    static void set(const char* zone) {
        if (zone) {
            setenv("TZ", zone, 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was not set before, so the destructor unsets it again.
    std::optional<std::string> previous_;
};

// A wall-clock time written with an explicit UTC offset, so expected values do not depend on the code that
// reads local times.
Date at(int year, int month, int day, int hour, int minute, int offsetHours) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    // Local time is ahead of UTC by the offset, so the offset is subtracted: 12:00 with offset 1
    // is 11:00 UTC.
    return Date::fromUnixSeconds(static_cast<double>(timegm(&fields) - offsetHours * 3600));
}
// The caller picks winter or summer by hand from the zone's rule; nothing here checks that the
// date falls in that half of the year.
Date winter(int year, int month, int day, int hour = 0, int minute = 0) {
    return at(year, month, day, hour, minute, 1);
}
Date summer(int year, int month, int day, int hour = 0, int minute = 0) {
    return at(year, month, day, hour, minute, 2);
}

// Expects the parent folder "/pub", so the matching parse call must pass the same. The path is
// built before the name is moved from. LIST dates are marked approximate whenever there is one,
// even when the line gives a year.
RemoteEntry listed(std::string name, RemoteEntryKind kind, std::optional<std::uint64_t> byteCount,
                   std::optional<Date> date) {
    std::string path = "/pub/" + name;
    const bool approximate = date.has_value();
    return RemoteEntry{std::move(name), std::move(path), kind, byteCount, date, approximate};
}

// The checks are non-fatal, so a table goes on to its next line after a mismatch.
void expectFailure(RemoteError::Case expected, const std::function<void()>& parse, const std::string& input) {
    try {
        parse();
        ADD_FAILURE() << "no failure for: " << input;
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.errorCase(), expected) << input << " failed with " << error.diagnosticText();
    }
}

class FTPListLineTests : public ::testing::Test {
protected:
    // The test framework builds a new fixture for each test, so the zone is set before the body
    // runs and restored after it.
    TimeZone zone_{centralEurope};
    // Passing a fixed time keeps the year guessed for lines such as "Mar  5 14:07" the same on
    // whatever day the tests run.
    const Date now_ = winter(2024, 3, 10, 12, 0);
};

struct ListCase {
    std::string line;
    // Nullopt means that the line is understood but names nothing to list; lines that must throw
    // are in tables of their own.
    std::optional<RemoteEntry> expected;
};

TEST_F(FTPListLineTests, UnixLines) {
    using enum RemoteEntryKind;
    // A time without a year takes the year from now_, 10 March 2024. "Mar  5 14:07" is in 2024,
    // but "Oct 27 01:30" would lie months ahead and so belongs to 2023, when summer time still
    // applied on that day. A link's name ends at its first arrow, so "link with space -> target ->
    // deeper" keeps only "link with space". A size one digit too long for 64 bits is dropped,
    // while 18446744073709551615 still fits.
    const std::vector<ListCase> cases{
        {"-rw-r--r--   1 owner group      4096 Mar  5 14:07 notes.txt",
         listed("notes.txt", file, 4096, winter(2024, 3, 5, 14, 7))},
        {"lrwxrwxrwx 1 root root 11 Jan  1  2020 latest -> releases/current",
         listed("latest", symbolicLink, 11, winter(2020, 1, 1))},
        {"lrwxrwxrwx 1 u g 7 Mar  1 10:00 link with space -> target -> deeper",
         listed("link with space", symbolicLink, 7, winter(2024, 3, 1, 10, 0))},
        // Only a link's name is cut at the arrow.
        {"-rw-r--r-- 1 u g 7 Mar  1 10:00 a -> b", listed("a -> b", file, 7, winter(2024, 3, 1, 10, 0))},
        // vsftpd: numeric owners, zero-padded days.
        {"drwxr-xr-x    2 0        0            4096 Feb 09 11:22 upload",
         listed("upload", directory, 4096, winter(2024, 2, 9, 11, 22))},
        {"-rw-r--r--    1 1000     1000     1073741824 Aug 01  2023 big.iso",
         listed("big.iso", file, 1073741824, summer(2023, 8, 1))},
        // ProFTPD and pure-ftpd column layouts, summer time.
        {"-rw-r--r--   1 ftp      ftp        123456 Jul 15  2023 archive.tar.gz",
         listed("archive.tar.gz", file, 123456, summer(2023, 7, 15))},
        {"drwxr-xr-x    3 1000       1000             4096 Oct 27 01:30 site",
         listed("site", directory, 4096, summer(2023, 10, 27, 1, 30))},
        // Names with spaces keep them, including those after the single separating space.
        {"-rw-r--r-- 1 u g 10 Mar  1 10:00 my file  name.txt",
         listed("my file  name.txt", file, 10, winter(2024, 3, 1, 10, 0))},
        {"-rw-r--r-- 1 u g 10 Mar  1  2020  two spaces", listed(" two spaces", file, 10, winter(2020, 3, 1))},
        {"-rw-r--r-- 1 u g 10 Mar  1 10:00 trailing ",
         listed("trailing ", file, 10, winter(2024, 3, 1, 10, 0))},
        {"-rw-r--r-- 1 \xc3\xa9l\xc3\xa8ve staff 3 Mar  1 10:00 r\xc3\xa9sum\xc3\xa9.pdf",
         listed("r\xc3\xa9sum\xc3\xa9.pdf", file, 3, winter(2024, 3, 1, 10, 0))},
        // Markers after the permissions, month names in any case, fields apart by tabs.
        {"-rw-r--r--@ 1 u g 10 MAR  1  2020 x", listed("x", file, 10, winter(2020, 3, 1))},
        {"drwxrwxr-x+ 3 u g 4096 dec 24 18:00 acl",
         listed("acl", directory, 4096, winter(2023, 12, 24, 18, 0))},
        {"-rwxr-xr-x. 1 u g 1 Mar  1 10:00 selinux", listed("selinux", file, 1, winter(2024, 3, 1, 10, 0))},
        {"-rw-r--r--\t1\tu\tg\t10\tMar\t1\t10:00 tabs", listed("tabs", file, 10, winter(2024, 3, 1, 10, 0))},
        {"prw-r--r-- 1 u g 0 Mar  1 10:00 fifo", listed("fifo", other, 0, winter(2024, 3, 1, 10, 0))},
        {"srwxrwxrwx 1 u g 0 Mar  1 10:00 socket", listed("socket", other, 0, winter(2024, 3, 1, 10, 0))},
        {"brw-rw---T 1 u g 0 Mar  1 10:00 block", listed("block", other, 0, winter(2024, 3, 1, 10, 0))},
        // What cannot be read is left out rather than failing the line.
        {"-rw-r--r-- 1 u g 99999999999999999999 Mar  1 10:00 huge",
         listed("huge", file, std::nullopt, winter(2024, 3, 1, 10, 0))},
        {"-rw-r--r-- 1 u g 18446744073709551615 Mar  1 10:00 max",
         listed("max", file, 18446744073709551615u, winter(2024, 3, 1, 10, 0))},
        {"-rw-r--r-- 1 u g 10 Foo  1 10:00 nodate", listed("nodate", file, 10, std::nullopt)},
        {"-rw-r--r-- 1 u g 10 Apr 31 10:00 april31", listed("april31", file, 10, std::nullopt)},
        {"-rw-r--r-- 1 u g 10 Mar  1 24:00 hour24", listed("hour24", file, 10, std::nullopt)},
        {"-rw-r--r-- 1 u g 10 Mar  0  2020 day0", listed("day0", file, 10, std::nullopt)},
        {"-rw-r--r-- 1 u g 10 Mar  1  0000 year0", listed("year0", file, 10, std::nullopt)},
        // The folder itself, its parent and the block count give no entry.
        {"drwxr-xr-x 2 u g 4096 Mar  1 10:00 .", std::nullopt},
        {"drwxr-xr-x 2 u g 4096 Mar  1 10:00 ..", std::nullopt},
        {"total 48", std::nullopt},
        {"total +0", std::nullopt},
    };
    for (const ListCase& c : cases) {
        EXPECT_EQ(parseListLine(c.line, "/pub", now_), c.expected) << c.line;
    }
}

TEST_F(FTPListLineTests, DOSLines) {
    using enum RemoteEntryKind;
    // Two-digit years from 70 up belong to the 1900s and lower ones to the 2000s, so 69 is 2069
    // and 70 is 1970. 12:30AM is half past midnight and 12:05PM is just after noon. These lines
    // carry a year, so 15 March 2024 stays as written although it is later than now_. A date with
    // impossible values, such as 02-30-24, is left out and the entry kept. Unlike in the Unix
    // form, several spaces before the name are skipped.
    const std::vector<ListCase> cases{
        {"03-15-24  09:05PM       <DIR>          Archive",
         listed("Archive", directory, std::nullopt, winter(2024, 3, 15, 21, 5))},
        {"12-01-99  12:30AM                 1234 old.txt",
         listed("old.txt", file, 1234, winter(1999, 12, 1, 0, 30))},
        {"03-15-2024  12:05PM  10 a b.txt", listed("a b.txt", file, 10, winter(2024, 3, 15, 12, 5))},
        {"06-28-21  03:04PM               689 iisstart.htm",
         listed("iisstart.htm", file, 689, summer(2021, 6, 28, 15, 4))},
        {"01-01-00  01:15AM 1 y2000", listed("y2000", file, 1, winter(2000, 1, 1, 1, 15))},
        {"01-01-69  11:59AM 1 y2069", listed("y2069", file, 1, winter(2069, 1, 1, 11, 59))},
        {"01-01-70  12:00PM 1 y1970", listed("y1970", file, 1, winter(1970, 1, 1, 12, 0))},
        {"01-01-024  12:00PM 1 threeDigits", listed("threeDigits", file, 1, winter(2024, 1, 1, 12, 0))},
        {"02-03-24  10:00AM\t<DIR>\t  tabbed name ",
         listed("tabbed name ", directory, std::nullopt, winter(2024, 2, 3, 10, 0))},
        {"13-01-24  10:00AM 1 month13", listed("month13", file, 1, std::nullopt)},
        {"02-30-24  10:00AM 1 feb30", listed("feb30", file, 1, std::nullopt)},
        {"01-01-24  25:00AM 1 hour25", listed("hour25", file, 1, std::nullopt)},
        {"01-01-24  10:00AM 99999999999999999999 huge",
         listed("huge", file, std::nullopt, winter(2024, 1, 1, 10, 0))},
        // Only white space after the size: the last white-space character is the name.
        {"03-15-24  09:05PM  <DIR>   ", listed(" ", directory, std::nullopt, winter(2024, 3, 15, 21, 5))},
        {"03-15-24  09:05PM  <DIR>  .", std::nullopt},
    };
    for (const ListCase& c : cases) {
        EXPECT_EQ(parseListLine(c.line, "/pub", now_), c.expected) << c.line;
    }
}

TEST_F(FTPListLineTests, LinesInNeitherFormAreUnsupported) {
    // These lines fail by their shape, not by their values. "Foo  1 10:00" elsewhere has a month
    // of the right length and only loses its date, but "March 1" or "1:00" makes the whole line
    // unreadable. A block count one above the 64-bit maximum is refused as well. "<DIR> " fails
    // because its only space is the separator, which leaves no character for a name.
    const std::vector<std::string> lines{
        "total 4k",
        "total",
        "total ",
        "total 18446744073709551616",
        "-rw-r--r-- 1 u g 10 Mar  1 1:00 single-digit-hour",
        "-rw-r--r-- 1 u g 10 Mar  1 10:00",
        "-rw-r--r-- 1 u g 10 Mar  1 10:00 ",
        "-rw-r--r-- 1 u g 10 Mar  1 10:00\ttab-before-name",
        "-rw-r--r-- 1 u 10 Mar  1 10:00 no-group",
        "-rw-r--r-- u g 10 Mar  1 10:00 no-links",
        "xrw-r--r-- 1 u g 10 Mar  1 10:00 bad-type",
        "-rw-r--r-z 1 u g 10 Mar  1 10:00 bad-permission",
        "-rw-r--r--+@ 1 u g 10 Mar  1 10:00 two-markers",
        "-rw-r--r-- 1 u g 10 March 1 10:00 long-month",
        "-rw-r--r-- 1 u g 10 Mar 123 10:00 long-day",
        "-rw-r--r-- 1 u g 10 Mar  1 10:000 long-minute",
        "-rw-r--r-- 1 u g 10 Mar  1 20201 long-year",
        "-rw-r--r-- 1 u g 1,5 Mar  1 10:00 comma",
        "crw-rw---- 1 root tty 4, 64 Mar  1 10:00 tty0",
        " -rw-r--r-- 1 u g 10 Mar  1 10:00 leading-space",
        "-rw-r--r-- 1 u g 10 Mar  1 10:00 carriage\rreturn",
        "03-15-24  09:05pm  <DIR>  lower-case-pm",
        "03-15-24  09:05 PM  <DIR>  space-before-pm",
        "3-15-24  09:05PM  <DIR>  one-digit-month",
        "03-15-24  09:05PM  <DIR>",
        "03-15-24  09:05PM  <DIR> ",
        "03-15-24  09:05PM  <dir>  lower-dir",
        "03-15-20245  09:05PM  1  five-digit-year",
        "random text",
        "   ",
        "",
    };
    for (const std::string& line : lines) {
        expectFailure(
            RemoteError::Case::ftpCommandUnsupported, [&] { parseListLine(line, "/pub", now_); }, line);
    }
}

TEST_F(FTPListLineTests, NamesThatCannotBePathsAreInvalid) {
    // These lines have a readable form, so the error is invalidResponse and not
    // ftpCommandUnsupported: the name holds a slash, or it is empty. In the link line the name is
    // what stands before the arrow, which is nothing.
    for (const std::string line :
         {"-rw-r--r-- 1 u g 10 Mar  1 10:00 a/b", "lrwxrwxrwx 1 u g 1 Mar  1 10:00  -> x",
          "03-15-24  09:05PM  1  dir/file"}) {
        expectFailure(
            RemoteError::Case::invalidResponse, [&] { parseListLine(line, "/pub", now_); }, line);
    }
}

TEST_F(FTPListLineTests, TimeWithoutYearIsNeverMoreThanADayAhead) {
    const Date newYear = winter(2024, 1, 2, 12, 0);
    struct Case {
        std::string fields;
        Date now;
        std::optional<Date> expected;
    };
    // The limit is exactly one day: with now at 2 January 12:00, "Jan  3 12:00" is still 2024 and
    // "Jan  3 12:01" falls back to 2023. Only the current year and the one before are candidates.
    // For 29 February, 2025 falls back to 2024, but from 2026 neither year has that day and the
    // date is left out.
    const std::vector<Case> cases{
        {"Dec 31 23:59", newYear, winter(2023, 12, 31, 23, 59)},
        {"Jan 03 10:00", newYear, winter(2024, 1, 3, 10, 0)},
        {"Jan  3 12:00", newYear, winter(2024, 1, 3, 12, 0)},
        {"Jan  3 12:01", newYear, winter(2023, 1, 3, 12, 1)},
        {"Jul 15 10:00", summer(2024, 8, 1), summer(2024, 7, 15, 10, 0)},
        // 29 February of a year without one belongs to the last leap year before it.
        {"Feb 29 10:00", winter(2025, 3, 1, 12, 0), winter(2024, 2, 29, 10, 0)},
        {"Feb 29 10:00", winter(2026, 3, 1, 12, 0), std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string line = "-rw-r--r-- 1 u g 1 " + c.fields + " f";
        const auto entry = parseListLine(line, "/", c.now);
        // The entry itself must exist even in the row without a date, because an unusable date
        // never costs the line.
        ASSERT_TRUE(entry) << line;
        EXPECT_EQ(entry->modificationDate, c.expected) << line;
        // An entry without a date must not claim to have an approximate one.
        EXPECT_EQ(entry->dateIsApproximate, c.expected.has_value()) << line;
    }
}

TEST_F(FTPListLineTests, DatesFollowTheMachineTimeZone) {
    const std::string unixLine = "-rw-r--r-- 1 u g 1 Mar  5  2024 f";
    const std::string dosLine = "03-05-24  02:00PM  1  f";
    EXPECT_EQ(parseListLine(unixLine, "/", now_)->modificationDate, winter(2024, 3, 5));
    EXPECT_EQ(parseListLine(dosLine, "/", now_)->modificationDate, winter(2024, 3, 5, 14, 0));
    {
        // In a TZ string the sign counts westward, so JST-9 is nine hours ahead of UTC, while at()
        // takes the usual +9. The block ends the guard, which brings back Central European time
        // before the next zone is set.
        const TimeZone tokyo("JST-9");
        EXPECT_EQ(parseListLine(unixLine, "/", now_)->modificationDate, at(2024, 3, 5, 0, 0, 9));
        EXPECT_EQ(parseListLine(dosLine, "/", now_)->modificationDate, at(2024, 3, 5, 14, 0, 9));
    }
    {
        const TimeZone newYork("EST5EDT,M3.2.0,M11.1.0");
        // July falls in New York's summer time, four hours behind UTC, while 5 March comes before
        // the second Sunday of March and is still five hours behind. The offset therefore has to
        // follow the date in the line and not the current season.
        EXPECT_EQ(parseListLine("07-04-24  12:00PM  1  f", "/", now_)->modificationDate,
                  at(2024, 7, 4, 12, 0, -4));
        EXPECT_EQ(parseListLine(unixLine, "/", now_)->modificationDate, at(2024, 3, 5, 0, 0, -5));
    }
    const TimeZone utc("UTC0");
    EXPECT_EQ(parseListLine(unixLine, "/", now_)->modificationDate, at(2024, 3, 5, 0, 0, 0));
}

TEST_F(FTPListLineTests, HugeLinesAreHandled) {
    const std::string longName(100 * 1024, 'n');
    EXPECT_EQ(parseListLine("-rw-r--r-- 1 u g 1 Mar  1 10:00 " + longName, "/", now_)->name, longName);
    EXPECT_EQ(parseListLine("03-15-24  09:05PM  1  " + longName, "/", now_)->name, longName);
    // The overlong size costs only the byte count; the entry is still returned.
    EXPECT_EQ(parseListLine("-rw-r--r-- 1 u g " + std::string(100 * 1024, '7') + " Mar  1 10:00 x", "/", now_)
                  ->byteCount,
              std::nullopt);
    // Each line has one very long run and then lacks something the form needs, so the parser must
    // get through the run and still reject the line.
    const std::vector<std::string> unsupported{
        std::string(100 * 1024, ' '),
        "-rw-r--r--" + std::string(100 * 1024, ' '),
        "-rw-r--r-- 1 " + std::string(100 * 1024, 'o') + " g",
        "03-15-24  09:05PM  " + std::string(100 * 1024, '1'),
        "total " + std::string(100 * 1024, '1'),
    };
    for (const std::string& line : unsupported) {
        // Only the first 40 characters go into a failure message, which would otherwise carry 100
        // KiB.
        expectFailure(
            RemoteError::Case::ftpCommandUnsupported, [&] { parseListLine(line, "/", now_); },
            line.substr(0, 40));
    }
}

TEST(FTPListDateTests, DateFieldsAlone) {
    // This test does not use the fixture, so it has to set the zone itself before local dates are
    // read.
    const TimeZone zone(centralEurope);
    const Date now = winter(2024, 3, 10, 12, 0);
    // The date functions report unusable fields with nullopt and do not throw, which is how a line
    // can keep its entry without a date.
    EXPECT_EQ(parseUnixListDate("mAr", "5", "2024", now), winter(2024, 3, 5));
    EXPECT_EQ(parseUnixListDate("Mar", "x", "2024", now), std::nullopt);
    EXPECT_EQ(parseUnixListDate("Mar", "5", "10:xx", now), std::nullopt);
    EXPECT_EQ(parseUnixListDate("Mar", "5", "10:00:00", now), std::nullopt);
    EXPECT_EQ(parseUnixListDate("March", "5", "2024", now), std::nullopt);
    // Hour 12 is the special case: PM leaves it at 12 and AM turns it into 0, while 01 PM becomes
    // 13.
    EXPECT_EQ(parseDOSListDate("12", "31", "99", "12", "15", "PM"), winter(1999, 12, 31, 12, 15));
    EXPECT_EQ(parseDOSListDate("12", "31", "99", "12", "15", "AM"), winter(1999, 12, 31, 0, 15));
    EXPECT_EQ(parseDOSListDate("12", "31", "99", "01", "15", "PM"), winter(1999, 12, 31, 13, 15));
    // An hour already past 12 is kept as it is with PM; adding twelve would give 25 and lose the
    // date.
    EXPECT_EQ(parseDOSListDate("12", "31", "99", "13", "15", "PM"), winter(1999, 12, 31, 13, 15));
    EXPECT_EQ(parseDOSListDate("12", "31", "1999", "xx", "15", "PM"), std::nullopt);
}

} // namespace
} // namespace quillmere
