#pragma once

#include <QLocale>
#include <QString>
#include <cstdint>

namespace quillmere {

// Byte counts as a file manager writes them: powers of 1000 (KB, MB, GB ...), no decimals for KB, one for
// MB, two from GB on, trailing zeros dropped, and zero as a number ("0 bytes"), never a word. Stateless and
// safe from any thread.
class ByteCountFormatter {
public:
    QString string(std::int64_t byteCount, const QLocale& locale = QLocale()) const;
    // Unsigned counts are clamped to the largest signed one first.
    QString string(std::uint64_t byteCount, const QLocale& locale = QLocale()) const;
};

// Durations with abbreviated units ("1h 5m", "2m 30s", "45s"): the largest allowed unit that is not zero and,
// when it is not zero, the allowed unit right after it; at most two units. Fractions of the smallest allowed
// unit are dropped; a duration below it reads as zero of it ("0s"). Each caller says which units it allows.
class DurationFormatter {
public:
    enum Unit : unsigned { days = 1, hours = 2, minutes = 4, seconds = 8 };
    static constexpr unsigned allUnits = days | hours | minutes | seconds;

    // `allowedUnits` combines Unit values. A negative duration reads as zero; a non-finite one, or no allowed
    // unit, gives an empty text.
    QString string(double seconds, unsigned allowedUnits, const QLocale& locale = QLocale()) const;
};

// The application's one formatter of each kind, made on first use.
const ByteCountFormatter& byteCountFormatter();
const DurationFormatter& durationFormatter();

// One line about the running application for logs and support reports:
// "Quillmere <version> (<build>) Release; <processor architecture>; <operating system>; timezone=<zone>".
// Version and build are compiled in; each call reads the system and the time zone afresh.
QString appEnvironmentLine();

} // namespace quillmere
