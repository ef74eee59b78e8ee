#pragma once

#include "QuillmereCore/Date.h"
#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereFTPS/FTPListingCalendar.h"

#include <optional>
#include <string_view>

// Human-readable LIST lines, in the Unix form ("-rw-r--r-- 1 owner group 4096 Mar  5 14:07 notes.txt") and
// the DOS form ("03-15-24  09:05PM  <DIR>  Archive"). Their dates carry no time zone and are read in the
// machine's current one; they are approximate (a Unix line may give only the day, or a time without a year).
namespace quillmere {

// One LIST line of the folder `directory`; `now` decides the year of Unix dates written without one. None for
// "total <number>" and for the entries "." and "..". Throws RemoteError ftpCommandUnsupported for a line in
// neither form and invalidResponse for a name that cannot be a path.
std::optional<RemoteEntry> parseListLine(std::string_view line, std::string_view directory, Date now);
// The same with a calendar shared by the lines of one listing.
std::optional<RemoteEntry> parseListLine(std::string_view line, std::string_view directory, Date now,
                                         FTPListingCalendar& calendar);

// Whether a line begins as an entry or block count does, whatever follows: Unix permissions ("-rw-r--r--"),
// a DOS date ("03-15-24"), or "total ".
bool beginsListLine(std::string_view line);

// Whether a line's fields parse as a Unix line's (permissions, links, owner, group, size, date) or a DOS
// line's (date, time, size or "<DIR>"), whatever its name holds: a line of an item whose name alone cannot be
// read.
bool isListEntryLine(std::string_view line);

// The date of a Unix line's fields: month name (any letter case), day, and "HH:mm" or a year. A time without
// a year is placed in the current year, or in the year before when that would put it more than a day after
// `now`. None when the fields form no date.
std::optional<Date> parseUnixListDate(std::string_view month, std::string_view day,
                                      std::string_view timeOrYear, Date now);
std::optional<Date> parseUnixListDate(std::string_view month, std::string_view day,
                                      std::string_view timeOrYear, Date now, FTPListingCalendar& calendar);

// The date of a DOS line's fields; two-digit years 00-69 are 2000-2069 and 70-99 are 1970-1999. None when
// the fields form no date.
std::optional<Date> parseDOSListDate(std::string_view month, std::string_view day, std::string_view year,
                                     std::string_view hour, std::string_view minute, std::string_view amOrPM);
std::optional<Date> parseDOSListDate(std::string_view month, std::string_view day, std::string_view year,
                                     std::string_view hour, std::string_view minute, std::string_view amOrPM,
                                     FTPListingCalendar& calendar);

} // namespace quillmere
