#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/Date.h"
#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereLogging/LogFileStatus.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// One record as handed to the writer: its bytes and the time it was stamped with.
struct LogRecord {
    std::string bytes;
    Date time;
};

// The disk side of the file log writer: the log folder, the open day file and the last error. Not
// thread-safe by design: the writer calls it only from its serial queue, so none of this needs a lock.
// Every failure is recorded as the last error ("Could not write or read log files: " and the error's
// diagnostic text), which also closes the open day file.
class LogFileStore {
public:
    using RemoveFile = std::function<void(const std::filesystem::path&)>;

    static constexpr double retentionInterval = 30 * 86'400.0;
    static constexpr std::string_view errorPrefix = "Could not write or read log files: ";

    LogFileStore(std::shared_ptr<Clock> clock, RemoveFile removeFile);
    ~LogFileStore();
    LogFileStore(const LogFileStore&) = delete;
    LogFileStore& operator=(const LogFileStore&) = delete;

    // Takes the folder (empty while the writer is unconfigured). With an unavailable reason the store
    // only reports it; otherwise it creates the folder and deletes expired files.
    void configure(std::filesystem::path directory, std::optional<std::string> unavailableReason);

    // The switch changed: the day file is closed; when turned on, the folder is prepared again.
    void applyEnabled(bool enabled);

    // Appends each record to the file of its day, in order. Never throws: a failure is recorded and the
    // records being written are lost; the next ones try again.
    void writeRecords(const std::vector<LogRecord>& records);

    // Brings the open day file to disk, keeping it open.
    void flush();

    // Closes the open day file after bringing it to disk (at shut-down).
    void close();

    // Files and bytes in the folder; lastError is the store's problem, if any. Never throws.
    LogFileStatus status();

    // Deletes every log file; throws the first failure (after recording it).
    void deleteAll();

    // Copies the log files of the UTC days from `start` (or the first) through `end` into `destination`.
    void snapshot(const std::filesystem::path& destination, std::optional<Date> start, Date end);

private:
    void write(const std::string& record, const std::string& day);
    void openDayFile(const std::string& day);
    void createLogDirectory();
    void pruneExpiredFiles() noexcept;
    void closeCurrentFile();
    void recordIOError(const std::exception_ptr& error);

    std::shared_ptr<Clock> clock_;
    RemoveFile removeFile_;
    std::filesystem::path directory_;
    std::optional<std::string> unavailableReason_;
    FileDescriptor handle_;
    std::optional<std::string> handleDay_;
    std::optional<std::string> lastError_;
    // A failed deletion of an expired file; kept apart from lastError_ so that the writes which go on
    // regardless do not hide it. Cleared by the next complete prune.
    std::optional<std::string> pruneError_;
};

} // namespace quillmere
