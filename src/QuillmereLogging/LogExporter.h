#pragma once

#include "QuillmereLogging/LogExportTypes.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

namespace quillmere {

class FileLogWriter;

// Exports the log entries of a time range as a ZIP archive holding one folder, "Quillmere Logs", with a
// copy of each log file that has entries in the range (only those entries) and "report.txt".
//
// The work happens in a private temporary folder (0700) that is removed afterwards, whatever the outcome;
// the archive is written beside the destination and renamed over it only when complete, so a failed
// export leaves an existing destination as it was.
class LogExporter {
public:
    static constexpr std::string_view archiveFolderName = "Quillmere Logs";
    static constexpr std::string_view reportFileName = "report.txt";
    static constexpr std::size_t chunkSize = 65'536;
    // The longest unfinished line tolerated between two reads.
    static constexpr std::size_t unfinishedLineLimit = 65'536;

    // Blocks until the archive is at `destination` (replacing what was there). Throws LogExportError,
    // CancellationError when `stop` is requested between two reads, or the file system's error.
    static LogExportResult exportLogs(FileLogWriter& writer, const LogTimeRange& range,
                                      std::string_view report, const std::filesystem::path& destination,
                                      std::stop_token stop = {});

    // Copies the entries inside `range` of every log file in `source` to a file of the same name in
    // `target`; a file without such entries is not kept. Returns the number of lines copied. Lines that
    // are not entries (see entryTime) are left out without a trace, as is a last line without its line
    // feed. Each line is copied in the written form of log messages (logLineInWrittenForm).
    static std::int64_t filterEntries(const std::filesystem::path& source,
                                      const std::filesystem::path& target, const LogTimeRange& range,
                                      std::stop_token stop = {});

    // The time of a log entry: the line is valid UTF-8 and begins "[LEVEL] [category] " followed by a
    // timestamp "yyyy-MM-dd HH:mm:ss.SSSSSS±hhmm" and a space. LEVEL is upper-case ASCII letters; the
    // category holds no "]", CR or LF.
    static std::optional<Date> entryTime(std::string_view line);

    // The text of report.txt.
    static std::string reportText(const LogTimeRange& range, std::string_view report);

    // Packs `folder` (its name as the one top-level entry) into a ZIP archive at `destination`.
    static void makeArchive(const std::filesystem::path& folder, const std::filesystem::path& destination);
};

} // namespace quillmere
