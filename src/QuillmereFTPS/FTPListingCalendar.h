#pragma once

#include "QuillmereCore/Date.h"

#include <cstdint>
#include <map>
#include <optional>

namespace quillmere {

// Local-time arithmetic for the dates of LIST lines, in the machine's current time zone.
//
// A local time is placed with the UTC offsets in force a day before and two days after its date. On the few
// days where they differ, a time that occurs twice (clocks going back) is the first occurrence, and a time
// that never occurs (clocks going forward) is read with the earlier offset, which moves it forward by the
// change. Unlike mktime, whose guess for such times depends on its previous calls, the answer depends only on
// the time and the zone.
//
// Asking the C library for an offset costs a system call when TZ is unset, which dominated the parsing of
// large listings, so one calendar serves a whole listing and remembers each day's offsets and the year of the
// current minute. A calendar belongs to one thread.
class FTPListingCalendar {
public:
    // The minute given in local time; none for values outside the Gregorian calendar (month 13, 31 April,
    // hour 24, year 0).
    std::optional<Date> date(int year, int month, int day, int hour, int minute);

    // The local year of a point in time.
    std::optional<int> year(Date now);

private:
    struct Offsets {
        long before = 0;
        long after = 0;
    };

    std::optional<Offsets> offsetsAround(std::int64_t dayStart);

    std::map<std::int64_t, std::optional<Offsets>> days_;
    std::optional<std::int64_t> lastMinute_;
    int lastYear_ = 0;
};

} // namespace quillmere
