#pragma once

#include "QuillmereLogging/AppLogger.h"

#include <source_location>
#include <string_view>

namespace quillmere {

// Where the SFTP client's diagnostics send their records. The application writes them through an
// AppLogger of the category "sftp"; tests record them to check the exact lines.
class SFTPLogSink {
public:
    virtual ~SFTPLogSink() = default;
    virtual void write(LogLevel level, std::string_view message, const std::source_location& location) = 0;
};

class AppLoggerSFTPLogSink final : public SFTPLogSink {
public:
    explicit AppLoggerSFTPLogSink(AppLogger logger = AppLogger("sftp")) : logger_(std::move(logger)) {}

    void write(LogLevel level, std::string_view message, const std::source_location& location) override {
        logger_.log(level, message, location);
    }

private:
    AppLogger logger_;
};

} // namespace quillmere
