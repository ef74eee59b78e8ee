#pragma once

#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace quillmere {

class FileLogWriter;
class SystemLog;

enum class LogLevel { debug, info, notice, warning, error };

// "DEBUG", "INFO", "NOTICE", "WARNING", "ERROR".
std::string_view logLevelName(LogLevel level);

// The one logging front end: one logger per category, one line per record, to the system journal and to
// the day's log file. Cheap to copy and safe to use from any thread. Callers pass only the message; the
// source location is filled in at the call site.
//
// The line: timestamp " [" file ":" line "] " function " → " message, where the timestamp is the writer's
// clock read once, the file is the last component of the source file's path, and the message has passed
// sanitizedLogMessage. No I/O happens on the caller's thread beyond the journal's one datagram.
class AppLogger {
public:
    static constexpr std::string_view subsystem = "com.orvik.Quillmere";

    // Logs through the process-wide writer, FileLogWriter::shared().
    explicit AppLogger(std::string category);
    AppLogger(std::string category, std::shared_ptr<FileLogWriter> writer);
    // `systemLog` null means the systemd journal.
    AppLogger(std::string category, std::shared_ptr<FileLogWriter> writer,
              std::shared_ptr<SystemLog> systemLog);

    const std::string& category() const { return category_; }
    const std::shared_ptr<FileLogWriter>& writer() const { return writer_; }

    void debug(std::string_view message,
               std::source_location location = std::source_location::current()) const;
    void info(std::string_view message,
              std::source_location location = std::source_location::current()) const;
    void notice(std::string_view message,
                std::source_location location = std::source_location::current()) const;
    void warning(std::string_view message,
                 std::source_location location = std::source_location::current()) const;
    void error(std::string_view message,
               std::source_location location = std::source_location::current()) const;
    // The message followed by "; " and the error's diagnostic text (never its user message).
    void error(std::string_view message, const std::exception& error,
               std::source_location location = std::source_location::current()) const;
    void error(std::string_view message, const std::exception_ptr& error,
               std::source_location location = std::source_location::current()) const;

    void log(LogLevel level, std::string_view message, const std::source_location& location) const;

private:
    std::string category_;
    std::shared_ptr<FileLogWriter> writer_;
    std::shared_ptr<SystemLog> systemLog_;
};

// Cuts a message to its first 8192 scalars (a byte of broken UTF-8 counting as one), writes what it keeps so
// that it is one line that acts on no terminal and reads back to exactly that text (the written form and its
// reader are in LogMessageText.h), and marks a cut with "… [truncated]".
std::string sanitizedLogMessage(std::string_view text);

// The log-file record of a line: "[" level "] [" category "] " line "\n".
std::string fileLogLine(LogLevel level, std::string_view category, std::string_view line);

} // namespace quillmere
