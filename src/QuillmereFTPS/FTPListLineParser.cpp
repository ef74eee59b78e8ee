/*
 * Turns one LIST line into a RemoteEntry by matching it as a Unix line first and, failing that, as
 * a DOS line. A Scanner moves over the text and the two match functions collect views of the
 * fields, which parseListLine then converts to a kind, name, size, date and path. Dates go through
 * an FTPListingCalendar, which the caller may share between lines so that time-zone lookups are
 * reused. The same matchers, with any name allowed, tell the listing reader whether a line that
 * failed was still an item.
 */
#include "QuillmereFTPS/FTPListLineParser.h"

#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/RemotePath.h"
#include "QuillmereFTPS/FTPParserText.h"

#include <algorithm>
#include <array>
#include <climits>

namespace quillmere {

namespace {

using ftptext::isASCIIDigit;
using ftptext::isSpace;

bool isLineTerminator(char c) {
    return c == '\n' || c == '\r';
}
bool isASCIILetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A forward-only reader of one line. Every field of both LIST forms is followed by white space or a fixed
// character that cannot belong to the field, so taking each field greedily gives the one way the line can
// be split, and a line is matched in a single pass without backtracking.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::size_t position() const { return position_; }
    // run, and so digits and nonSpaces, leave the position where they stopped even when they fail,
    // so trying a second form from the same place needs a saved position and this call.
    void reset(std::size_t position) { position_ = position; }
    std::string_view rest() const { return text_.substr(position_); }

    // One or more white-space characters.
    bool spaces() {
        const std::size_t start = position_;
        while (position_ < text_.size() && isSpace(text_[position_])) {
            ++position_;
        }
        return position_ > start;
    }

    // Between `minimum` and `maximum` characters of a class, as many as there are.
    template <typename Predicate>
    std::optional<std::string_view> run(Predicate predicate, std::size_t minimum,
                                        std::size_t maximum = std::string_view::npos) {
        const std::size_t start = position_;
        while (position_ < text_.size() && position_ - start < maximum && predicate(text_[position_])) {
            ++position_;
        }
        // Hitting the maximum is not a failure: digits(1, 2) on "123" takes "12" and leaves "3",
        // and it is the caller's next step, such as spaces(), that refuses the line.
        if (position_ - start < minimum) {
            return std::nullopt;
        }
        return text_.substr(start, position_ - start);
    }

    std::optional<std::string_view> digits(std::size_t minimum,
                                           std::size_t maximum = std::string_view::npos) {
        return run(isASCIIDigit, minimum, maximum);
    }
    std::optional<std::string_view> nonSpaces() {
        return run([](char c) { return !isSpace(c); }, 1);
    }

    // All or nothing: a mismatch leaves the position alone, so alternatives such as "AM" and "PM"
    // can be tried in turn without a reset.
    bool literal(std::string_view expected) {
        if (!rest().starts_with(expected)) {
            return false;
        }
        position_ += expected.size();
        return true;
    }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

// Which names a line's match takes: those a path can hold, or any at all, to tell a line whose fields parse.
enum class Names { withoutLineTerminators, any };

// The name at the end of a line: at least one character, none a line terminator unless `names` takes any.
std::optional<std::string_view> restOfLine(std::string_view rest, Names names) {
    if (rest.empty() ||
        (names == Names::withoutLineTerminators && std::any_of(rest.begin(), rest.end(), isLineTerminator))) {
        return std::nullopt;
    }
    return rest;
}

// Views into the matched line, valid only as long as its text is.
struct UnixFields {
    std::string_view permissions, size, month, day, timeOrYear, name;
};

constexpr std::size_t permissionCount = 9;
constexpr std::string_view totalPrefix = "total ";

// Whether `line` begins with a Unix line's type and nine permission characters ("-rw-r--r--").
bool beginsWithPermissions(std::string_view line) {
    constexpr std::string_view types = "bcdlps-";
    constexpr std::string_view permissionCharacters = "rwxstST-";
    // The size test must come first: more than nine characters means that the type and all nine
    // permission characters exist, so neither line[0] nor the iterator range can run past the end.
    return line.size() > permissionCount && types.find(line[0]) != std::string_view::npos &&
           std::all_of(line.begin() + 1, line.begin() + 1 + permissionCount,
                       [&](char c) { return permissionCharacters.find(c) != std::string_view::npos; });
}

// type, nine permission characters, optional marker; links; owner; group; size; month; day; "HH:mm" or year;
// exactly one space; name.
std::optional<UnixFields> matchUnixLine(std::string_view line, Names names = Names::withoutLineTerminators) {
    constexpr std::string_view markers = "+@.";
    if (!beginsWithPermissions(line)) {
        return std::nullopt;
    }
    // The fields start at index 10, or at 11 when a marker follows, as in "-rw-r--r--+". Any other
    // character there makes the first spaces() below fail.
    std::size_t length = 1 + permissionCount;
    if (length < line.size() && markers.find(line[length]) != std::string_view::npos) {
        ++length;
    }
    UnixFields fields;
    fields.permissions = line.substr(0, length);
    Scanner scanner(line);
    scanner.reset(length);
    std::optional<std::string_view> size, month, day;
    // The order of the tests is the order of the columns, and || stops at the first one that
    // fails. Link count, owner and group are checked but not kept. Past this condition size, month
    // and day all hold values, so they can be dereferenced below.
    if (!scanner.spaces() || !scanner.digits(1) || !scanner.spaces() || !scanner.nonSpaces() ||
        !scanner.spaces() || !scanner.nonSpaces() || !scanner.spaces() || !(size = scanner.digits(1)) ||
        !scanner.spaces() || !(month = scanner.run(isASCIILetter, 3, 3)) || !scanner.spaces() ||
        !(day = scanner.digits(1, 2)) || !scanner.spaces()) {
        return std::nullopt;
    }
    const std::size_t timeStart = scanner.position();
    // For "2024 a.txt" the time attempt takes "20" and then fails at the colon, two characters in.
    // Without the reset the year would be read from "24" and the line refused.
    if (!(scanner.digits(2, 2) && scanner.literal(":") && scanner.digits(2, 2) && scanner.literal(" "))) {
        scanner.reset(timeStart);
        if (!(scanner.digits(4, 4) && scanner.literal(" "))) {
            return std::nullopt;
        }
    }
    // Both forms end by taking one space, which is left out of the field here. Further spaces stay
    // in the name: after "14:07" and two spaces, "a" is read as a name that begins with a space.
    const std::size_t timeEnd = scanner.position() - 1;
    const auto name = restOfLine(scanner.rest(), names);
    if (!name) {
        return std::nullopt;
    }
    fields.size = *size;
    fields.month = *month;
    fields.day = *day;
    fields.timeOrYear = line.substr(timeStart, timeEnd - timeStart);
    fields.name = *name;
    return fields;
}

struct DOSFields {
    std::string_view month, day, year, hour, minute, amOrPM, sizeOrDirectory, name;
};

// MM-dd-yy(yy), white space, hh:mmAM or hh:mmPM, white space, "<DIR>" or a size, white space, name.
std::optional<DOSFields> matchDOSLine(std::string_view line, Names names = Names::withoutLineTerminators) {
    Scanner scanner(line);
    DOSFields fields;
    std::optional<std::string_view> month, day, year, hour, minute;
    if (!(month = scanner.digits(2, 2)) || !scanner.literal("-") || !(day = scanner.digits(2, 2)) ||
        !scanner.literal("-") || !(year = scanner.digits(2, 4)) || !scanner.spaces() ||
        !(hour = scanner.digits(2, 2)) || !scanner.literal(":") || !(minute = scanner.digits(2, 2))) {
        return std::nullopt;
    }
    const std::size_t markerStart = scanner.position();
    // The marker must be in capitals and directly after the minutes.
    if (!scanner.literal("AM") && !scanner.literal("PM")) {
        return std::nullopt;
    }
    fields.amOrPM = line.substr(markerStart, 2);
    if (!scanner.spaces()) {
        return std::nullopt;
    }
    const std::size_t sizeStart = scanner.position();
    // "<DIR>" is tried first; when it is absent the position has not moved, so digits starts at
    // the same character.
    if (!scanner.literal("<DIR>") && !scanner.digits(1)) {
        return std::nullopt;
    }
    fields.sizeOrDirectory = line.substr(sizeStart, scanner.position() - sizeStart);
    const std::size_t spacesStart = scanner.position();
    if (!scanner.spaces()) {
        return std::nullopt;
    }
    std::optional<std::string_view> name = restOfLine(scanner.rest(), names);
    // spaces() is greedy and may have swallowed a name made of white space. At least two
    // characters are needed, one to separate and one to be the name; with a single one there is no
    // name and the match fails.
    if (!name && scanner.rest().empty() && scanner.position() - spacesStart >= 2) {
        // The name must hold a character; when only white space follows the size, the last one is the name.
        name = restOfLine(line.substr(line.size() - 1), names);
    }
    if (!name) {
        return std::nullopt;
    }
    fields.month = *month;
    fields.day = *day;
    fields.year = *year;
    fields.hour = *hour;
    fields.minute = *minute;
    fields.name = *name;
    return fields;
}

// Values above INT_MAX give none, so the cast cannot change the number.
std::optional<int> integer(std::string_view text) {
    const auto value = ftptext::decimalUInt64(text);
    if (!value || *value > static_cast<std::uint64_t>(INT_MAX)) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

std::optional<int> monthNumber(std::string_view name) {
    constexpr std::array<std::string_view, 12> months{"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string lower = ftptext::lowercased(name);
    for (std::size_t index = 0; index < months.size(); ++index) {
        if (lower == months[index]) {
            return static_cast<int>(index) + 1;
        }
    }
    return std::nullopt;
}

// The remaining types beginsWithPermissions accepts (b, c, p and s) become other.
RemoteEntryKind kindOfPermissions(char type) {
    switch (type) {
    case '-':
        return RemoteEntryKind::file;
    case 'd':
        return RemoteEntryKind::directory;
    case 'l':
        return RemoteEntryKind::symbolicLink;
    default:
        return RemoteEntryKind::other;
    }
}

} // namespace

std::optional<Date> parseUnixListDate(std::string_view month, std::string_view day,
                                      std::string_view timeOrYear, Date now) {
    // A calendar made here lives for one call, so nothing it looks up is reused; for many lines
    // use the overload that takes one.
    FTPListingCalendar calendar;
    return parseUnixListDate(month, day, timeOrYear, now, calendar);
}

std::optional<Date> parseUnixListDate(std::string_view month, std::string_view day,
                                      std::string_view timeOrYear, Date now, FTPListingCalendar& calendar) {
    const auto monthValue = monthNumber(month);
    const auto dayValue = integer(day);
    if (!monthValue || !dayValue) {
        return std::nullopt;
    }
    // The colon alone tells a time from a year. With a year the time of day is unknown, and
    // midnight is used.
    const std::size_t colon = timeOrYear.find(':');
    if (colon == std::string_view::npos) {
        const auto year = integer(timeOrYear);
        return year ? calendar.date(*year, *monthValue, *dayValue, 0, 0) : std::nullopt;
    }
    const auto hour = integer(timeOrYear.substr(0, colon));
    const auto minute = integer(timeOrYear.substr(colon + 1));
    const auto year = calendar.year(now);
    if (!hour || !minute || !year) {
        return std::nullopt;
    }
    // Such a line leaves out the year because the date is recent: a date ahead of now (beyond a day of clock
    // and time-zone slack) belongs to last year, and so does 29 February when this year has none.
    constexpr double allowedSecondsAhead = 86400;
    // With now at 2 January 2025, "Dec 31 23:50" first becomes 31 December 2025, far more than a
    // day ahead, so the result is 2024. "Feb 29" read in March 2025 has no date in 2025 and also
    // falls back to 2024. "Feb 30" fails in both years and gives none.
    const auto date = calendar.date(*year, *monthValue, *dayValue, *hour, *minute);
    if (date && date->secondsSince(now) <= allowedSecondsAhead) {
        return date;
    }
    return calendar.date(*year - 1, *monthValue, *dayValue, *hour, *minute);
}

std::optional<Date> parseDOSListDate(std::string_view month, std::string_view day, std::string_view year,
                                     std::string_view hour, std::string_view minute,
                                     std::string_view amOrPM) {
    FTPListingCalendar calendar;
    return parseDOSListDate(month, day, year, hour, minute, amOrPM, calendar);
}

std::optional<Date> parseDOSListDate(std::string_view month, std::string_view day, std::string_view year,
                                     std::string_view hour, std::string_view minute, std::string_view amOrPM,
                                     FTPListingCalendar& calendar) {
    const auto monthValue = integer(month);
    const auto dayValue = integer(day);
    auto yearValue = integer(year);
    auto hourValue = integer(hour);
    const auto minuteValue = integer(minute);
    if (!monthValue || !dayValue || !yearValue || !hourValue || !minuteValue) {
        return std::nullopt;
    }
    if (*yearValue < 100) {
        constexpr int lastYearOfCentury2000 = 69;
        *yearValue += *yearValue <= lastYearOfCentury2000 ? 2000 : 1900;
    }
    // Twelve is the special hour: 12:30AM is 00:30 and 12:30PM stays 12:30, while 09:05PM becomes
    // 21:05.
    if (amOrPM == "PM" && *hourValue < 12) {
        *hourValue += 12;
    } else if (amOrPM == "AM" && *hourValue == 12) {
        *hourValue = 0;
    }
    // The digit runs were checked for length, not range; the calendar refuses a month of 15 or an
    // hour of 24 by returning none.
    return calendar.date(*yearValue, *monthValue, *dayValue, *hourValue, *minuteValue);
}

// Looser than isListEntryLine: a line cut off inside its fields still passes. The listing reader
// counts such a line as an item of its own instead of taking it for the rest of the previous
// entry's name.
bool beginsListLine(std::string_view line) {
    Scanner scanner(line);
    const bool beginsWithDOSDate =
        scanner.digits(2, 2) && scanner.literal("-") && scanner.digits(2, 2) && scanner.literal("-");
    return beginsWithPermissions(line) || beginsWithDOSDate || line.starts_with(totalPrefix);
}

bool isListEntryLine(std::string_view line) {
    // Only the shape is tested, so "Feb 30" or a name with a carriage return in it still passes.
    return matchUnixLine(line, Names::any) || matchDOSLine(line, Names::any);
}

std::optional<RemoteEntry> parseListLine(std::string_view line, std::string_view directory, Date now) {
    FTPListingCalendar calendar;
    return parseListLine(line, directory, now, calendar);
}

std::optional<RemoteEntry> parseListLine(std::string_view line, std::string_view directory, Date now,
                                         FTPListingCalendar& calendar) {
    // The rest must be a number for the line to be skipped; "total" followed by other text goes on
    // to the matchers, fits neither and throws.
    if (line.starts_with(totalPrefix) && ftptext::decimalUInt64(line.substr(totalPrefix.size()))) {
        return std::nullopt;
    }
    RemoteEntry entry;
    if (const auto unixFields = matchUnixLine(line)) {
        entry.kind = kindOfPermissions(unixFields->permissions.front());
        std::string_view name = unixFields->name;
        if (entry.kind == RemoteEntryKind::symbolicLink) {
            // The name ends at the first " -> ", so "a -> b" gives "a". Without an arrow find
            // returns npos and substr keeps the whole name.
            name = name.substr(0, name.find(" -> "));
        }
        entry.name = std::string(name);
        entry.byteCount = ftptext::decimalUInt64(unixFields->size);
        // A date that does not exist leaves this empty without failing the line; the entry is
        // still listed.
        entry.modificationDate =
            parseUnixListDate(unixFields->month, unixFields->day, unixFields->timeOrYear, now, calendar);
    } else if (const auto dos = matchDOSLine(line)) {
        const bool isDirectory = dos->sizeOrDirectory == "<DIR>";
        entry.kind = isDirectory ? RemoteEntryKind::directory : RemoteEntryKind::file;
        entry.name = std::string(dos->name);
        entry.byteCount = isDirectory ? std::nullopt : ftptext::decimalUInt64(dos->sizeOrDirectory);
        entry.modificationDate =
            parseDOSListDate(dos->month, dos->day, dos->year, dos->hour, dos->minute, dos->amOrPM, calendar);
    } else {
        // Also reached by a line whose fields parse but whose name holds a line terminator,
        // because the matchers refuse such names by default. isListEntryLine then tells the two
        // cases apart.
        throw RemoteError::ftpCommandUnsupported();
    }
    if (entry.name == "." || entry.name == "..") {
        return std::nullopt;
    }
    entry.path = RemotePath::child(entry.name, directory);
    // The whole path is checked, so a line break or NUL that comes from the directory is refused
    // too.
    if (entry.path.empty() || ftptext::holdsLineBreakOrNUL(entry.path)) {
        throw RemoteError::invalidResponse();
    }
    // An entry without a date is not marked approximate.
    entry.dateIsApproximate = entry.modificationDate.has_value();
    return entry;
}

} // namespace quillmere
