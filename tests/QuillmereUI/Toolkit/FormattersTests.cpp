/*
 * Pins the exact text of byte counts, durations and the environment line. Locales are passed in
 * explicitly, so the number formats do not depend on the machine running the tests, whereas the
 * environment line is compared with what Qt reports for that machine.
 */
#include "QuillmereUI/Toolkit/Formatters.h"

#include <QSysInfo>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <limits>

namespace quillmere {
namespace {

TEST(ByteCountFormatter, WritesPowersOfAThousandWithZeroAsANumber) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    struct Case {
        std::int64_t bytes;
        const char* english;
        const char* german;
    };
    // Rounding comes before the unit is final: 999'499 is 999.499 KB and stays "999 KB", while
    // 999'999 would round to 1000 KB and moves up to "1 MB". KB shows no decimals, MB up to one
    // and the larger units up to two, with trailing zeros dropped. The locale changes the decimal
    // separator but not the words.
    const Case cases[] = {
        {0, "0 bytes", "0 bytes"},
        {1, "1 byte", "1 byte"},
        {999, "999 bytes", "999 bytes"},
        {1000, "1 KB", "1 KB"},
        {1499, "1 KB", "1 KB"},
        {1500, "2 KB", "2 KB"},
        {999'499, "999 KB", "999 KB"},
        {999'999, "1 MB", "1 MB"},
        {1'500'000, "1.5 MB", "1,5 MB"},
        {2'000'000, "2 MB", "2 MB"},
        {1'234'567'890, "1.23 GB", "1,23 GB"},
        {1'000'000'000'000, "1 TB", "1 TB"},
        {std::numeric_limits<std::int64_t>::max(), "9.22 EB", "9,22 EB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byteCountFormatter().string(c.bytes, english), QString::fromUtf8(c.english)) << c.bytes;
        EXPECT_EQ(byteCountFormatter().string(c.bytes, german), QString::fromUtf8(c.german)) << c.bytes;
    }
    // The largest unsigned count is about 18.4 EB, so 9.22 EB shows that it was cut to the largest
    // signed value.
    EXPECT_EQ(byteCountFormatter().string(std::numeric_limits<std::uint64_t>::max(), english), "9.22 EB")
        << "unsigned counts are clamped";
}

TEST(DurationFormatter, ShowsAtMostTwoNeighbouringUnitsOfThoseAllowed) {
    using Unit = DurationFormatter::Unit;
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const unsigned hms = Unit::hours | Unit::minutes | Unit::seconds;
    struct Case {
        double seconds;
        unsigned units;
        const char* text;
    };
    // The rest is cut off, not rounded: 3725 s is 1h 2m 5s and shows "1h 2m". The second unit must
    // be the direct neighbour, so 3601 s is "1h" and not "1h 1s". Without days, 90'061 s carries
    // them into the hours: 24 + 1 = 25. Negative time counts as zero, but infinity or an empty set
    // of units gives no text.
    const Case cases[] = {
        {0, hms, "0s"},
        {0.9, hms, "0s"},
        {45, hms, "45s"},
        {150, hms, "2m 30s"},
        {3725, hms, "1h 2m"},
        {3601, hms, "1h"},
        {90'061, DurationFormatter::allUnits, "1d 1h"},
        {90'061, hms, "25h 1m"},
        {30, Unit::hours | Unit::minutes, "0m"},
        {5400, Unit::minutes, "90m"},
        {-5, hms, "0s"},
        {std::numeric_limits<double>::infinity(), hms, ""},
        {5, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(durationFormatter().string(c.seconds, c.units, english), QString::fromUtf8(c.text))
            << c.seconds;
    }
}

// The architecture is the machine's, not a fixed word.
TEST(AppEnvironmentLine, NamesTheBuildAndWhatTheSystemReports) {
    const QString line = appEnvironmentLine();
    EXPECT_TRUE(line.startsWith(QStringLiteral("Quillmere 0.1.0 (1) Release; "))) << line.toStdString();
    EXPECT_TRUE(
        line.contains(QStringLiteral("; ") + QSysInfo::buildCpuArchitecture() + QStringLiteral("; ")));
    EXPECT_TRUE(line.contains(QSysInfo::prettyProductName()));
    EXPECT_TRUE(
        line.endsWith(QStringLiteral("; timezone=") + QString::fromUtf8(QTimeZone::systemTimeZoneId())));
    // The whole description has to stay on a single line.
    EXPECT_FALSE(line.contains(QLatin1Char('\n')));
}

} // namespace
} // namespace quillmere
