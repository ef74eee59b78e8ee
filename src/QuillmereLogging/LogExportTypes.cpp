/*
 * Maps each export timeframe to its stored name, label and length in seconds, and defines the
 * error and the checked time range used by an export. Name lookup runs rawValue over
 * allLogDurations, so both directions share one set of strings. An error keeps two texts apart:
 * what() gives a fixed sentence for the user, diagnosticText() gives the case name and detail for
 * the log. A range checks its order when built, so code receiving one need not repeat the test.
 */
#include "QuillmereLogging/LogExportTypes.h"

namespace quillmere {

std::string_view rawValue(LogDuration duration) {
    switch (duration) {
    case LogDuration::last15Minutes:
        return "last15Minutes";
    case LogDuration::lastHour:
        return "lastHour";
    case LogDuration::last2Hours:
        return "last2Hours";
    case LogDuration::last24Hours:
        return "last24Hours";
    case LogDuration::last7Days:
        return "last7Days";
    case LogDuration::everything:
        return "everything";
    case LogDuration::custom:
        return "custom";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return "custom";
}

// The match is exact, so "lastHour" is found while "LastHour" or an empty text gives none. A
// duration left out of allLogDurations would never be found here, even with a name in rawValue.
std::optional<LogDuration> logDurationFromRawValue(std::string_view text) {
    for (const LogDuration duration : allLogDurations) {
        if (rawValue(duration) == text) {
            return duration;
        }
    }
    return std::nullopt;
}

std::string_view title(LogDuration duration) {
    switch (duration) {
    case LogDuration::last15Minutes:
        return "Last 15 minutes";
    case LogDuration::lastHour:
        return "Last hour";
    case LogDuration::last2Hours:
        return "Last 2 hours";
    case LogDuration::last24Hours:
        return "Last 24 hours";
    case LogDuration::last7Days:
        return "Last 7 days";
    case LogDuration::everything:
        return "Everything";
    case LogDuration::custom:
        return "Custom dates";
    }
    return "Custom dates";
}

// The longest fixed span is 7 × 24 × 3,600 = 604,800 seconds. None means there is no fixed length,
// which callers must keep apart from a length of zero.
std::optional<double> span(LogDuration duration) {
    switch (duration) {
    case LogDuration::last15Minutes:
        return 900;
    case LogDuration::lastHour:
        return 3'600;
    case LogDuration::last2Hours:
        return 7'200;
    case LogDuration::last24Hours:
        return 86'400;
    case LogDuration::last7Days:
        return 604'800;
    case LogDuration::everything:
    case LogDuration::custom:
        return std::nullopt;
    }
    return std::nullopt;
}

LogExportError::LogExportError(Case errorCase, std::string detail)
    : case_(errorCase), detail_(std::move(detail)) {}

// Returns string literals only, so nothing is allocated and the pointer outlives the exception.
const char* LogExportError::what() const noexcept {
    switch (case_) {
    case Case::invalidRange:
        return "Choose an end time after the start time.";
    case Case::nothingToExport:
        return "There are no log entries in that timeframe. Turn on logging, reproduce the problem, then "
               "export "
               "again.";
    case Case::invalidRecord:
        return "A saved log contains an unreadable entry. Try a shorter timeframe.";
    case Case::archiveUnavailable:
        return "The log archive could not be created. Try exporting again.";
    }
    return "The log archive could not be created. Try exporting again.";
}

std::string LogExportError::diagnosticText() const {
    std::string text = "LogExportError.";
    switch (case_) {
    case Case::invalidRange:
        text += "invalidRange";
        break;
    case Case::nothingToExport:
        text += "nothingToExport";
        break;
    case Case::invalidRecord:
        text += "invalidRecord";
        break;
    case Case::archiveUnavailable:
        text += "archiveUnavailable";
        break;
    }
    // An empty detail adds nothing, so the text is then just "LogExportError.invalidRange", for
    // example.
    if (!detail_.empty()) {
        text += " detail=" + detail_;
    }
    return text;
}

LogTimeRange::LogTimeRange(std::optional<Date> start, Date end) : start_(start), end_(end) {
    // With no start there is nothing to compare, so such a range is accepted with any end.
    if (start_ && *start_ > end_) {
        throw LogExportError(LogExportError::Case::invalidRange);
    }
}

} // namespace quillmere
