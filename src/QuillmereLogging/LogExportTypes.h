#pragma once

#include "QuillmereCore/Date.h"
#include "QuillmereCore/DiagnosticError.h"

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// The time spans offered for a log export, in the order shown.
enum class LogDuration { last15Minutes, lastHour, last2Hours, last24Hours, last7Days, everything, custom };

inline constexpr std::array<LogDuration, 7> allLogDurations = {
    LogDuration::last15Minutes, LogDuration::lastHour,   LogDuration::last2Hours, LogDuration::last24Hours,
    LogDuration::last7Days,     LogDuration::everything, LogDuration::custom};

// The case name, which is also the duration's identity.
std::string_view rawValue(LogDuration duration);
std::optional<LogDuration> logDurationFromRawValue(std::string_view text);
std::string_view title(LogDuration duration);
// Seconds; none for everything and custom.
std::optional<double> span(LogDuration duration);

class LogExportError : public std::exception, public DiagnosticError {
public:
    enum class Case { invalidRange, nothingToExport, invalidRecord, archiveUnavailable };

    // `detail` is a secret-free note for the log (the archive library's message), never shown.
    explicit LogExportError(Case errorCase, std::string detail = {});

    Case errorCase() const { return case_; }
    const char* what() const noexcept override;
    std::string diagnosticText() const override;

private:
    Case case_;
    std::string detail_;
};

// The entries to export: from `start` (none: the first retained entry) through `end`, both included.
class LogTimeRange {
public:
    // Throws LogExportError(invalidRange) when a start is later than the end; equal dates are fine.
    LogTimeRange(std::optional<Date> start, Date end);

    const std::optional<Date>& start() const { return start_; }
    Date end() const { return end_; }

private:
    std::optional<Date> start_;
    Date end_;
};

struct LogExportResult {
    std::filesystem::path destination;
    // Log lines in the archive, over all files.
    std::int64_t lineCount = 0;
    // The archive's size; 0 when it cannot be told.
    std::int64_t byteCount = 0;
};

} // namespace quillmere
