#include "QuillmereFTPS/FTPListingCalendar.h"

#include "QuillmereFTPS/FTPParserText.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace quillmere {

namespace {

constexpr int largestYear = 9999;
constexpr std::int64_t secondsPerDay = 86400;

// The UTC offset of the machine's time zone at an instant.
std::optional<long> offsetAt(std::int64_t instant) {
    const auto time = static_cast<std::time_t>(instant);
    std::tm fields{};
    if (localtime_r(&time, &fields) == nullptr) {
        return std::nullopt;
    }
    return fields.tm_gmtoff;
}

} // namespace

std::optional<FTPListingCalendar::Offsets> FTPListingCalendar::offsetsAround(std::int64_t dayStart) {
    const auto found = days_.find(dayStart);
    if (found != days_.end()) {
        return found->second;
    }
    // A day of local time lies within 14 hours of the same day in UTC, so these instants fall before and
    // after it in every zone.
    const auto before = offsetAt(dayStart - secondsPerDay);
    const auto after = offsetAt(dayStart + 2 * secondsPerDay);
    std::optional<Offsets> offsets;
    if (before && after) {
        offsets = Offsets{*before, *after};
    }
    days_.emplace(dayStart, offsets);
    return offsets;
}

std::optional<Date> FTPListingCalendar::date(int year, int month, int day, int hour, int minute) {
    if (year < 1 || year > largestYear || month < 1 || month > 12 || day < 1 ||
        day > ftptext::daysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59) {
        return std::nullopt;
    }
    const std::int64_t dayStart = ftptext::daysSinceUnixEpoch(year, month, day) * secondsPerDay;
    const auto offsets = offsetsAround(dayStart);
    if (!offsets) {
        return std::nullopt;
    }
    // The local time read as if it were UTC.
    const std::int64_t local = dayStart + hour * 3600 + minute * 60;
    const std::int64_t early = local - offsets->before;
    if (offsets->before == offsets->after) {
        return Date::fromUnixSeconds(static_cast<double>(early));
    }
    const std::int64_t late = local - offsets->after;
    const bool earlyOccurs = offsetAt(early) == offsets->before;
    const bool lateOccurs = offsetAt(late) == offsets->after;
    std::int64_t instant = early;
    if (earlyOccurs && lateOccurs) {
        instant = std::min(early, late);
    } else if (lateOccurs) {
        instant = late;
    }
    return Date::fromUnixSeconds(static_cast<double>(instant));
}

std::optional<int> FTPListingCalendar::year(Date now) {
    const double seconds = std::floor(now.timeIntervalSince1970());
    constexpr double limit = 1e15;
    if (!(std::fabs(seconds) < limit)) {
        return std::nullopt;
    }
    // Time zones in use change the year on a whole minute.
    const auto minute = static_cast<std::int64_t>(std::floor(seconds / 60));
    if (lastMinute_ == minute) {
        return lastYear_;
    }
    const auto time = static_cast<std::time_t>(seconds);
    std::tm fields{};
    if (localtime_r(&time, &fields) == nullptr) {
        return std::nullopt;
    }
    lastMinute_ = minute;
    lastYear_ = fields.tm_year + 1900;
    return lastYear_;
}

} // namespace quillmere
