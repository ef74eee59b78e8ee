#pragma once

#include "QuillmereLogging/AppLogger.h"

#include <source_location>
#include <string_view>

namespace quillmere {

// The system's log, which receives every record beside the log file.
class SystemLog {
public:
    virtual ~SystemLog() = default;
    virtual void write(LogLevel level, std::string_view category, std::string_view line,
                       const std::source_location& location) = 0;
};

// The systemd journal: MESSAGE (the record line), PRIORITY, CODE_FILE, CODE_LINE, CODE_FUNC,
// SYSLOG_IDENTIFIER=quillmere and QUILLMERE_CATEGORY. Records are dropped without a word when no journal
// runs.
class JournalSystemLog final : public SystemLog {
public:
    static constexpr std::string_view identifier = "quillmere";

    void write(LogLevel level, std::string_view category, std::string_view line,
               const std::source_location& location) override;

    // syslog priorities: debug 7, info 6, notice 5, warning 4, error 3.
    static int priority(LogLevel level);
};

} // namespace quillmere
