#pragma once

#include "QuillmereLogging/AppLogger.h"
#include "QuillmereLogging/SystemLog.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

// Keeps every record of the loggers it is the system log of, for checks on exact log lines:
//
//     const auto log = LogRecorder::make();
//     options.logger = log->logger("ftps");          // or Services::logSink = log
//     EXPECT_EQ(log->messages(LogLevel::notice, "Requesting TLS"), ...);
class LogRecorder final : public SystemLog, public std::enable_shared_from_this<LogRecorder> {
public:
    struct Record {
        LogLevel level;
        std::string category;
        std::string message;
    };

    static std::shared_ptr<LogRecorder> make() { return std::make_shared<LogRecorder>(); }

    AppLogger logger(std::string category) {
        return AppLogger(std::move(category), nullptr, shared_from_this());
    }

    void write(LogLevel level, std::string_view category, std::string_view line,
               const std::source_location&) override {
        // The record line ends with "→ " and the message.
        static constexpr std::string_view arrow = "\u2192 ";
        const auto at = line.find(arrow);
        std::lock_guard lock(mutex_);
        records_.push_back(
            {level, std::string(category),
             std::string(at == std::string_view::npos ? line : line.substr(at + arrow.size()))});
    }

    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Messages of the level that begin with `prefix`.
    std::vector<std::string> messages(LogLevel level, std::string_view prefix = "") const {
        std::vector<std::string> found;
        for (const auto& record : records()) {
            if (record.level == level && record.message.starts_with(prefix)) {
                found.push_back(record.message);
            }
        }
        return found;
    }
    // Whether any record holds `text`.
    bool contains(std::string_view text) const {
        const auto all = records();
        return std::any_of(all.begin(), all.end(), [&](const Record& record) {
            return record.message.find(text) != std::string::npos;
        });
    }

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

} // namespace quillmere::testing
