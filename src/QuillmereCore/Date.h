#pragma once

#include <compare>

namespace quillmere {

// A point in wall-clock time: seconds since 2001-01-01 00:00:00 UTC, kept as the exact double that is
// stored in JSON, so a date survives a save and a load bit for bit.
struct Date {
    static constexpr double unixEpochOffset = 978307200.0;

    double timeIntervalSinceReferenceDate = 0;

    static Date now();
    static Date fromUnixSeconds(double seconds) { return Date{seconds - unixEpochOffset}; }
    double timeIntervalSince1970() const { return timeIntervalSinceReferenceDate + unixEpochOffset; }

    Date addingSeconds(double seconds) const { return Date{timeIntervalSinceReferenceDate + seconds}; }
    double secondsSince(Date other) const { return timeIntervalSinceReferenceDate - other.timeIntervalSinceReferenceDate; }

    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

} // namespace quillmere
