#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/Date.h"
#include "QuillmereCore/SerialQueue.h"
#include "QuillmereCore/UserDefaults.h"
#include "QuillmereLogging/LogFileStatus.h"
#include "QuillmereLogging/LogFileStore.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quillmere {

class ApplicationDataDirectory;

// Where a writer keeps its files and its switch.
struct FileLogWriterConfiguration {
    std::filesystem::path directory;
    std::shared_ptr<UserDefaults> defaults;
    // Set when the data folder could not be resolved: the writer then stores nothing and reports this.
    std::optional<std::string> unavailableReason;
};

// What a writer runs on; the defaults serve the application, tests replace them.
struct FileLogWriterOptions {
    std::shared_ptr<Clock> clock = SystemClock::shared();
    // The serial queue of all file work; a new one of its own when null.
    std::shared_ptr<SerialQueue> queue;
    // Deletes one log file (expired or all); removeLogFile when empty.
    std::function<void(const std::filesystem::path&)> removeFile;
};

// Keeps one log file per UTC day, "quillmere-yyyy-MM-dd.log" (0600) in the log folder (0700), while file
// logging is switched on, and deletes the files of days more than 30 days back.
//
// Callers never wait for the disk: append takes the state lock, checks the switch and the pending limit
// and queues the record; all file work runs on one serial queue, in the order the lock was taken.
// Records that arrive while their predecessors still wait form one batch, written by one job with as few
// write calls as their days allow; any other job closes the batch, so it keeps its place in that order. The
// blocking operations (flush, fetchStatus, removeAllLogs, snapshot) queue one job behind every record
// accepted before the call and wait for it; they must not be called from the writer's own queue.
//
// The process-wide writer, shared(), is made unconfigured: it stores nothing and touches no folder until
// the application calls configureShared() at start-up. Its queue is drained and stopped at exit; in a
// forked child, which has no queue thread, exit neither waits for nor joins it.
class FileLogWriter {
public:
    static constexpr int retentionDays = 30;
    static constexpr std::int64_t pendingLimit = 4'194'304;
    static constexpr std::string_view queueLabel = "com.orvik.Quillmere.fileLogging";
    static constexpr std::string_view enabledKey = "Quillmere.fileLoggingEnabled";
    static constexpr std::string_view enabledAtKey = "Quillmere.fileLoggingEnabledAt";
    static constexpr std::string_view previousEnabledKey = "Quillmore.fileLoggingEnabled";
    static constexpr std::string_view previousEnabledAtKey = "Quillmore.fileLoggingEnabledAt";

    // An unconfigured writer (see configure).
    explicit FileLogWriter(FileLogWriterOptions options = {});
    FileLogWriter(FileLogWriterConfiguration configuration, FileLogWriterOptions options = {});
    ~FileLogWriter();
    FileLogWriter(const FileLogWriter&) = delete;
    FileLogWriter& operator=(const FileLogWriter&) = delete;

    // The writer every AppLogger uses unless given another.
    static std::shared_ptr<FileLogWriter> shared();

    // Configures the shared writer once, from the data folder ("Logs" inside it, or the fallback folder
    // with the data folder's error as the unavailable reason) and the application's user defaults.
    // Returns false when it was configured already.
    static bool configureShared(std::shared_ptr<UserDefaults> defaults,
                                const ApplicationDataDirectory& dataDirectory);
    static bool configureShared(std::shared_ptr<UserDefaults> defaults);
    static FileLogWriterConfiguration configurationFor(const ApplicationDataDirectory& dataDirectory,
                                                       std::shared_ptr<UserDefaults> defaults);

    // Gives an unconfigured writer its folder and switch: copies the older user-default keys to the new
    // ones where those are absent, reads the switch, and queues the preparation of the folder (created,
    // expired files deleted). Returns false, changing nothing, when it was configured already.
    bool configure(FileLogWriterConfiguration configuration);

    // The log folder; empty while unconfigured.
    std::filesystem::path directory() const;
    const std::shared_ptr<Clock>& clock() const { return clock_; }

    bool isEnabled() const;
    std::optional<Date> enabledAt() const;
    // Switches file logging; ignored while unconfigured or unavailable. The switch, the user defaults and
    // the follow-up job are in place when it returns; records accepted before are written before the day
    // file is closed.
    void setEnabled(bool enabled);

    // Queues one record (its bytes unchanged) for the file of its UTC day. Dropped silently while file
    // logging is off or unavailable; dropped and counted when the bytes pending would pass pendingLimit.
    void append(std::string record, Date time);

    std::int64_t pendingBytes() const;
    std::int64_t droppedRecords() const;

    // Returns when every record appended before the call is written and the day file is on disk.
    void flush();

    // The number and size of the log files, and the current problem: the last file error, else the note
    // about skipped records. Never throws.
    LogFileStatus fetchStatus();

    // Deletes every log file, clears the last error and the skipped-records count. Throws the first
    // failure, which is also kept as the last error.
    void removeAllLogs();

    // Copies, into `destination` (created when missing), every log file whose UTC day lies from the day of
    // `start` (or the first) through the day of `end`, whole and under its own name. Throws the first
    // failure, which is also kept as the last error.
    void snapshot(const std::filesystem::path& destination, std::optional<Date> start, Date end);

    // The log files directly in `folder`, sorted by name. Touches no writer state.
    static std::vector<std::filesystem::path> logFiles(const std::filesystem::path& folder);

    // Writes what is queued, closes the day file and stops the queue. Later records are ignored and the
    // blocking operations return at once (removeAllLogs and snapshot throw).
    void shutDown();

private:
    // Records accepted one after another, with no other job between them, written by one job.
    struct RecordBatch {
        std::vector<LogRecord> records;
    };

    struct State {
        bool configured = false;
        bool available = false;
        bool enabled = false;
        std::optional<Date> enabledAt;
        std::int64_t pendingBytes = 0;
        std::int64_t droppedRecords = 0;
        std::filesystem::path directory;
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<SerialQueue> queue; // null once shut down
        // Set instead in a forked child, whose copy of the queue has no thread: the queue is kept, not
        // joined.
        bool stopped = false;
        // The batch that new records join; null once its job has started or another job was queued.
        std::shared_ptr<RecordBatch> openBatch;
    };

    // Queues `job` while the state lock is held, after every record accepted so far; false after shut-down.
    bool enqueueLocked(std::function<void()> job);
    void writeBatch(const std::shared_ptr<RecordBatch>& batch);
    template <typename Work>
    auto runOnQueue(Work work) -> decltype(work());

    const std::shared_ptr<Clock> clock_;
    const pid_t owningProcess_;
    // Used only by jobs on the queue.
    const std::unique_ptr<LogFileStore> store_;
    mutable std::mutex mutex_;
    State state_;
    // Keeps user-default writes of concurrent switch changes in the order of the changes, without doing
    // that I/O under the state lock.
    std::mutex switchMutex_;
};

} // namespace quillmere
