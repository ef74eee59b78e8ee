#include "QuillmereLogging/AppLogger.h"

#include "QuillmereCore/DiagnosticError.h"

namespace quillmere {

// Minimal front end until the log writer exists: records are formatted and dropped.
AppLogger::AppLogger(std::string category) : category_(std::move(category)) {}

AppLogger::AppLogger(std::string category, std::shared_ptr<FileLogWriter> writer)
    : category_(std::move(category)), writer_(std::move(writer)) {}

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
void AppLogger::error(std::string_view message, const std::exception& error, std::source_location location) const {
    log(LogLevel::error, std::string(message) + "; " + diagnosticText(error), location);
}
void AppLogger::error(std::string_view message, const std::exception_ptr& error,
                      std::source_location location) const {
    log(LogLevel::error, std::string(message) + "; " + diagnosticText(error), location);
}

void AppLogger::log(LogLevel, std::string_view, const std::source_location&) const {}

std::string sanitizedLogMessage(std::string_view text) {
    return std::string(text);
}

} // namespace quillmere
