/*
 * Turns a message into one timestamped line and hands it to two places, the system log first and
 * then the file writer. The level methods and both exception overloads of error end in log, which
 * does the formatting, just as the shorter constructors end in the three-argument one. The system
 * log receives level and category as separate arguments, while fileLogLine writes them into the
 * text of the file record. The line is built before the writer checks its switch, so that work is
 * done even while file logging is off.
 */
#include "QuillmereLogging/AppLogger.h"

#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereLogging/FileLogWriter.h"
#include "QuillmereLogging/LogTimestamp.h"
#include "QuillmereLogging/SystemLog.h"

namespace quillmere {

namespace {

std::string_view lastPathComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    // "src/net/Socket.cpp" gives "Socket.cpp"; a path without a slash comes back whole. The result
    // points into the caller's characters and must not outlive them.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string_view logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return "DEBUG";
    case LogLevel::info:
        return "INFO";
    case LogLevel::notice:
        return "NOTICE";
    case LogLevel::warning:
        return "WARNING";
    case LogLevel::error:
        return "ERROR";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return "NOTICE";
}

std::string fileLogLine(LogLevel level, std::string_view category, std::string_view line) {
    std::string record;
    // The fixed characters come to 7 and the longest level name, "WARNING", to 7 more, so 16
    // covers both and the appends need no second allocation.
    record.reserve(line.size() + category.size() + 16);
    record += '[';
    record += logLevelName(level);
    record += "] [";
    record += category;
    record += "] ";
    record += line;
    record += '\n';
    return record;
}

AppLogger::AppLogger(std::string category) : AppLogger(std::move(category), FileLogWriter::shared()) {}

AppLogger::AppLogger(std::string category, std::shared_ptr<FileLogWriter> writer)
    : AppLogger(std::move(category), std::move(writer), nullptr) {}

// A null writer is replaced by the shared one, so log can use writer_ without a check. A null
// systemLog stays null and is dealt with on each call of log.
AppLogger::AppLogger(std::string category, std::shared_ptr<FileLogWriter> writer,
                     std::shared_ptr<SystemLog> systemLog)
    : category_(std::move(category)), writer_(writer ? std::move(writer) : FileLogWriter::shared()),
      systemLog_(std::move(systemLog)) {}

void AppLogger::debug(std::string_view message, std::source_location location) const {
    log(LogLevel::debug, message, location);
}
void AppLogger::info(std::string_view message, std::source_location location) const {
    log(LogLevel::info, message, location);
}
void AppLogger::notice(std::string_view message, std::source_location location) const {
    log(LogLevel::notice, message, location);
}
void AppLogger::warning(std::string_view message, std::source_location location) const {
    log(LogLevel::warning, message, location);
}
void AppLogger::error(std::string_view message, std::source_location location) const {
    log(LogLevel::error, message, location);
}
void AppLogger::error(std::string_view message, const std::exception& error,
                      std::source_location location) const {
    // The joined text is sanitized as a whole in log, so the error's text counts towards the
    // length limit and is the first to go when the message is long.
    log(LogLevel::error, std::string(message) + "; " + diagnosticText(error), location);
}
void AppLogger::error(std::string_view message, const std::exception_ptr& error,
                      std::source_location location) const {
    log(LogLevel::error, std::string(message) + "; " + diagnosticText(error), location);
}

void AppLogger::log(LogLevel level, std::string_view message, const std::source_location& location) const {
    // One reading serves both the printed timestamp and the time given to append, so the two name
    // the same instant even around midnight.
    const Date now = writer_->clock()->now();
    std::string line = formatLogTimestamp(now);
    line += " [";
    line += lastPathComponent(location.file_name());
    line += ':';
    line += std::to_string(location.line());
    line += "] ";
    line += location.function_name();
    line += " \u2192 ";
    line += sanitizedLogMessage(message);

    if (systemLog_) {
        systemLog_->write(level, category_, line, location);
    } else {
        JournalSystemLog().write(level, category_, line, location);
    }
    writer_->append(fileLogLine(level, category_, line), now);
}

} // namespace quillmere
