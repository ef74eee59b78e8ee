#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere {

// What the logging settings show about the log files.
struct LogFileStatus {
    std::int64_t fileCount = 0;
    std::int64_t byteCount = 0;
    // The current problem: the last file error, else the note about skipped records, else none.
    std::optional<std::string> lastError;

    friend bool operator==(const LogFileStatus&, const LogFileStatus&) = default;
};

} // namespace quillmere
