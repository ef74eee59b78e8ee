/*
 * Turns byte counts and durations into short texts in a given locale, and describes the running
 * application in one line. Both formatters reduce a number step by step through a table of units:
 * byte counts climb to the first unit in which the rounded value stays below 1000, durations are
 * divided from the largest allowed unit down. The formatters hold no state, so the shared
 * instances can be used by any number of callers at once.
 */
#include "QuillmereUI/Toolkit/Formatters.h"

#include <QStringList>
#include <QSysInfo>
#include <QTimeZone>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#ifndef QUILLMERE_VERSION
#define QUILLMERE_VERSION ""
#endif
#ifndef QUILLMERE_BUILD
#define QUILLMERE_BUILD ""
#endif

namespace quillmere {

namespace {

constexpr std::array<const char*, 6> largerByteUnits{"KB", "MB", "GB", "TB", "PB", "EB"};

// The index is that of largerByteUnits: 0 (KB) gives none, 1 (MB) one, 2 and above (GB on) two.
int fractionDigits(std::size_t unitIndex) {
    return unitIndex == 0 ? 0 : unitIndex == 1 ? 1 : 2;
}

QString withoutTrailingZeros(QString number, const QLocale& locale) {
    const QString point = locale.decimalPoint();
    // Without a decimal point the zeros belong to the number itself: "100" must not become "1".
    if (!number.contains(point)) {
        return number;
    }
    while (number.endsWith(locale.zeroDigit())) {
        number.chop(locale.zeroDigit().size());
    }
    // Once all decimals are gone the point goes too: "2.00" is cut to "2." and then to "2".
    if (number.endsWith(point)) {
        number.chop(point.size());
    }
    return number;
}

struct DurationUnit {
    unsigned flag;
    std::int64_t seconds;
    const char* suffix;
};

// Largest first: DurationFormatter::string passes the remainder of each unit on to the next, and
// takes the neighbour in this order as the second part of its text.
constexpr std::array<DurationUnit, 4> durationUnits{{
    {DurationFormatter::days, 86'400, "d"},
    {DurationFormatter::hours, 3'600, "h"},
    {DurationFormatter::minutes, 60, "m"},
    {DurationFormatter::seconds, 1, "s"},
}};

QString oneLine(QString text) {
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

QString compiledIn(const char* value) {
    return value[0] == '\0' ? QStringLiteral("unknown") : QString::fromUtf8(value);
}

} // namespace

QString ByteCountFormatter::string(std::int64_t byteCount, const QLocale& locale) const {
    // Converted before the sign is dropped: the smallest 64-bit integer has no positive
    // counterpart, so an integer abs would overflow.
    const double magnitude = std::abs(static_cast<double>(byteCount));
    if (magnitude < 1000) {
        const QString count = locale.toString(static_cast<qlonglong>(byteCount));
        return magnitude == 1 ? count + QStringLiteral(" byte") : count + QStringLiteral(" bytes");
    }
    // A value that rounds up to 1000 of one unit is written as 1 of the next (999,999 bytes: "1 MB").
    double scale = 1000;
    for (std::size_t unit = 0; unit < largerByteUnits.size(); ++unit, scale *= 1000) {
        const double factor = std::pow(10.0, fractionDigits(unit));
        // Rounded to the digits that will be shown, so the test below sees the value the reader
        // sees. 1,250,000 bytes are 1250 KB, too many, then 1.25 MB: 12.5 rounds to 13, divided by
        // 10 gives "1.3 MB".
        const double rounded = std::round(static_cast<double>(byteCount) / scale * factor) / factor;
        if (std::abs(rounded) < 1000 || unit + 1 == largerByteUnits.size()) {
            const QString number =
                withoutTrailingZeros(locale.toString(rounded, 'f', fractionDigits(unit)), locale);
            return number + QLatin1Char(' ') + QLatin1String(largerByteUnits[unit]);
        }
    }
    // Not reached: the last unit accepts whatever value is left.
    return {};
}

QString ByteCountFormatter::string(std::uint64_t byteCount, const QLocale& locale) const {
    // A plain cast of a larger count would turn it negative.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return string(static_cast<std::int64_t>(std::min(byteCount, largest)), locale);
}

QString DurationFormatter::string(double seconds, unsigned allowedUnits, const QLocale& locale) const {
    if (!std::isfinite(seconds) || (allowedUnits & allUnits) == 0) {
        return {};
    }
    constexpr auto longest = std::numeric_limits<std::int64_t>::max();
    // The largest 64-bit integer rounds up to 2^63 as a double, so >= also catches that value,
    // whose cast would be undefined. The cast drops the fraction.
    std::int64_t remaining = seconds <= 0                              ? 0
                             : seconds >= static_cast<double>(longest) ? longest
                                                                       : static_cast<std::int64_t>(seconds);
    struct Part {
        std::int64_t value;
        const DurationUnit* unit;
    };
    std::vector<Part> parts;
    for (const DurationUnit& unit : durationUnits) {
        if ((allowedUnits & unit.flag) != 0) {
            // A unit that is not allowed leaves its time to the smaller ones: 90,000 seconds
            // without days are 25 hours. With all units, 3,900 seconds become 0 days, 1 hour, 5
            // minutes and 0 seconds, written "1h 5m".
            parts.push_back({remaining / unit.seconds, &unit});
            remaining %= unit.seconds;
        }
    }
    const auto text = [&](const Part& part) {
        return locale.toString(static_cast<qlonglong>(part.value)) + QLatin1String(part.unit->suffix);
    };
    const auto first =
        std::find_if(parts.begin(), parts.end(), [](const Part& part) { return part.value != 0; });
    // All parts are zero, so the smallest allowed unit is shown. There is at least one part, since
    // a call without allowed units has already returned.
    if (first == parts.end()) {
        return text(parts.back());
    }
    const auto second = std::next(first);
    // A zero neighbour ends the text even when a smaller part is not zero: 3,605 seconds with all
    // units read "1h", not "1h 5s".
    if (second == parts.end() || second->value == 0) {
        return text(*first);
    }
    return text(*first) + QLatin1Char(' ') + text(*second);
}

const ByteCountFormatter& byteCountFormatter() {
    static const ByteCountFormatter formatter;
    return formatter;
}

const DurationFormatter& durationFormatter() {
    static const DurationFormatter formatter;
    return formatter;
}

QString appEnvironmentLine() {
    const QString system =
        QSysInfo::prettyProductName() + QStringLiteral(", kernel ") + QSysInfo::kernelVersion();
    // oneLine keeps a line break in the system's name from splitting the entry in a log.
    return QStringLiteral("Quillmere ") + compiledIn(QUILLMERE_VERSION) + QStringLiteral(" (") +
           compiledIn(QUILLMERE_BUILD) + QStringLiteral(") Release; ") + QSysInfo::buildCpuArchitecture() +
           QStringLiteral("; ") + oneLine(system) + QStringLiteral("; timezone=") +
           QString::fromUtf8(QTimeZone::systemTimeZoneId());
}

} // namespace quillmere
