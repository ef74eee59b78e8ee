#pragma once

#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace quillmere {

class FileLogWriter;

enum class LogLevel { debug, info, notice, warning, error };

// The one logging front end: one logger per category, one line per record, to the system journal and to
// the day's log file. Cheap to copy and safe to use from any thread. Callers pass only the message; the
// source location is filled in at the call site.
class AppLogger {
public:
    static constexpr std::string_view subsystem = "com.orvik.Quillmere";

    explicit AppLogger(std::string category);
    AppLogger(std::string category, std::shared_ptr<FileLogWriter> writer);

    const std::string& category() const { return category_; }

    void debug(std::string_view message, std::source_location location = std::source_location::current()) const;
    void info(std::string_view message, std::source_location location = std::source_location::current()) const;
    void notice(std::string_view message, std::source_location location = std::source_location::current()) const;
    void warning(std::string_view message, std::source_location location = std::source_location::current()) const;
    void error(std::string_view message, std::source_location location = std::source_location::current()) const;
    // The message followed by "; " and the error's diagnostic text.
    void error(std::string_view message, const std::exception& error,
               std::source_location location = std::source_location::current()) const;
    void error(std::string_view message, const std::exception_ptr& error,
               std::source_location location = std::source_location::current()) const;

    void log(LogLevel level, std::string_view message, const std::source_location& location) const;

private:
    std::string category_;
    std::shared_ptr<FileLogWriter> writer_;
};

// Cuts a message to 8192 scalars (marking the cut) and escapes CR, LF and NUL so a record is one line.
std::string sanitizedLogMessage(std::string_view text);

} // namespace quillmere
