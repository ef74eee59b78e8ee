#pragma once

#include "QuillmereCore/Date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// The one timestamp form of log lines and day files: UTC, "yyyy-MM-dd HH:mm:ss.SSSSSS+0000". Dates are
// written to the nearest microsecond, and every comparison with a written timestamp goes through
// logMicroseconds, so a date written and read back compares equal to itself.
std::string formatLogTimestamp(Date date);

// Reads "yyyy-MM-dd HH:mm:ss.SSSSSS" followed by a sign and a four-digit offset (hhmm); nullopt for
// anything else, including impossible calendar values.
std::optional<Date> parseLogTimestamp(std::string_view text);

// The UTC day of a date, "yyyy-MM-dd": the first ten characters of its timestamp.
std::string logDayText(Date date);

// A number that changes exactly when logDayText does: the UTC day's index.
std::int64_t logDayNumber(Date date);

// Microseconds since the reference date, rounded to the nearest.
std::int64_t logMicroseconds(Date date);

} // namespace quillmere
