/*
 * Keeps one log file per day in a folder: it appends records, deletes expired files, reports sizes
 * and problems, and copies days out for an export. configure sets the folder that the other
 * methods use, so it comes first. The open descriptor and its day belong together; a new day
 * replaces both, and a recorded I/O error drops both so that the next write opens the file afresh.
 * Write and prune problems are kept separately, and status shows the prune problem only when there
 * is no other. No method takes a lock, so callers must not overlap their calls.
 */
#include "QuillmereLogging/LogFileStore.h"

#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereLogging/LogFiles.h"
#include "QuillmereLogging/LogTimestamp.h"
#include "QuillmereLogging/PrivateDirectory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

namespace {

constexpr mode_t dayFileMode = 0600;
// One mebibyte, 1,048,576 bytes. It is tested before a record is added, so a batch can exceed it
// by up to one record.
constexpr std::size_t maximumWriteSize = 1 << 20;

std::string diagnosticOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return errorDiagnostic(caught, 0);
    } catch (...) {
        return "unknown error";
    }
}

// Opens the day file for appending, creating it with mode 0600 when it does not exist yet. An existing
// file keeps its permissions and contents.
FileDescriptor openForAppending(const std::filesystem::path& path) {
    // O_EXCL tells a new file from an existing one, which is what lets the mode be set on new
    // files only.
    FileDescriptor created(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, dayFileMode));
    if (created) {
        // The creation mode is narrowed by the umask; set it exactly.
        if (::fchmod(created.get(), dayFileMode) != 0) {
            throwSystemError(errno, "set log file permissions");
        }
        return created;
    }
    if (errno != EEXIST) {
        throwSystemError(errno, "create log file");
    }
    // Without O_CREAT, a file that vanished since the first attempt gives an error instead of
    // being created with a mode nobody has set exactly.
    FileDescriptor existing(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!existing) {
        throwSystemError(errno, "open log file");
    }
    return existing;
}

} // namespace

// An empty removeFile selects removeLogFile, so removeFile_ can be called without a check.
LogFileStore::LogFileStore(std::shared_ptr<Clock> clock, RemoveFile removeFile)
    : clock_(std::move(clock)), removeFile_(removeFile ? std::move(removeFile) : RemoveFile(removeLogFile)) {}

LogFileStore::~LogFileStore() = default;

void LogFileStore::configure(std::filesystem::path directory, std::optional<std::string> unavailableReason) {
    directory_ = std::move(directory);
    unavailableReason_ = std::move(unavailableReason);
    // With a reason given, the folder is neither created nor pruned, and the reason becomes the
    // reported error.
    if (unavailableReason_) {
        lastError_ = *unavailableReason_;
        return;
    }
    try {
        createLogDirectory();
        pruneExpiredFiles();
    } catch (...) {
        recordIOError(std::current_exception());
    }
}

// The current file is closed in both cases. An earlier error is cleared only after enabling has
// succeeded; disabling leaves it in the status.
void LogFileStore::applyEnabled(bool enabled) {
    try {
        closeCurrentFile();
        if (!enabled) {
            return;
        }
        createLogDirectory();
        pruneExpiredFiles();
        lastError_.reset();
    } catch (...) {
        recordIOError(std::current_exception());
    }
}

void LogFileStore::writeRecords(const std::vector<LogRecord>& records) {
    // Consecutive records of one day go out in one write; the day text is made only when the day changes.
    std::string pending;
    std::string pendingDay;
    std::int64_t currentDayNumber = 0;
    std::string currentDay;
    const auto writePending = [&] {
        if (pending.empty()) {
            return;
        }
        // A failed batch is recorded and then dropped, so the records after it still get their own
        // attempt.
        try {
            write(pending, pendingDay);
        } catch (...) {
            recordIOError(std::current_exception());
        }
        pending.clear();
    };
    for (const auto& record : records) {
        const std::int64_t dayNumber = logDayNumber(record.time);
        // The empty text marks the first record; the number alone could not, because 0 may be a
        // real day number.
        if (currentDay.empty() || dayNumber != currentDayNumber) {
            currentDayNumber = dayNumber;
            currentDay = logDayText(record.time);
        }
        // Records of days A, A, B give two writes: the change to B sends out both A records first.
        // pendingDay must change only after that, since writePending uses it to choose the file.
        if (currentDay != pendingDay || pending.size() >= maximumWriteSize) {
            writePending();
            pendingDay = currentDay;
        }
        pending += record.bytes;
    }
    writePending();
}

void LogFileStore::write(const std::string& record, const std::string& day) {
    if (!handle_ || handleDay_ != day) {
        openDayFile(day);
    }
    writeAll(handle_.get(), record.data(), record.size());
    // A write that succeeds clears the earlier error, so the status shows that logging has
    // recovered.
    lastError_.reset();
}

void LogFileStore::openDayFile(const std::string& day) {
    closeCurrentFile();
    createLogDirectory();
    // An expired file that cannot be deleted is reported in the status but must not stop logging.
    pruneExpiredFiles();
    handle_ = openForAppending(directory_ / logFileName(day));
    // Set only once the file is open, so a failed open leaves no day recorded and the next write
    // tries again.
    handleDay_ = day;
}

void LogFileStore::createLogDirectory() {
    createPrivateDirectories(directory_, "create log folder");
}

// Failures end up in pruneError_ instead of reaching the caller, which lets opening a day file go
// on. A pass without failures clears the earlier note.
void LogFileStore::pruneExpiredFiles() noexcept {
    std::exception_ptr firstError;
    try {
        // Days are compared as text, which relies on the day text sorting in date order. A file of
        // the cut-off day itself is kept.
        const std::string cutOffDay = logDayText(clock_->now().addingSeconds(-retentionInterval));
        for (const auto& file : listLogFiles(directory_)) {
            if (logFileDay(file.filename().string()) >= cutOffDay) {
                continue;
            }
            // One file that cannot go must not keep the later expired ones forever.
            try {
                removeFile_(file);
            } catch (...) {
                if (!firstError) {
                    firstError = std::current_exception();
                }
            }
        }
    } catch (...) {
        firstError = std::current_exception();
    }
    if (firstError) {
        pruneError_ = std::string(errorPrefix) + diagnosticOf(firstError);
    } else {
        pruneError_.reset();
    }
}

void LogFileStore::closeCurrentFile() {
    // Taken out of the members before the sync, so the store no longer refers to this file even
    // when the sync fails and throws.
    FileDescriptor handle = std::move(handle_);
    handleDay_.reset();
    if (!handle) {
        return;
    }
    const int result = ::fsync(handle.get());
    // Saved at once because closing the descriptor may overwrite errno.
    const int error = errno;
    handle.reset();
    if (result != 0) {
        throwSystemError(error, "sync log file");
    }
}

// A failure is recorded instead of thrown, and recording it also closes the file, so the next
// write reopens it.
void LogFileStore::flush() {
    if (handle_ && ::fsync(handle_.get()) != 0) {
        recordIOError(
            std::make_exception_ptr(std::system_error(errno, std::generic_category(), "sync log file")));
    }
}

void LogFileStore::close() {
    try {
        closeCurrentFile();
    } catch (...) {
        recordIOError(std::current_exception());
    }
}

// Closes without a sync and forgets the day, so write() sees no handle and goes through
// openDayFile again.
void LogFileStore::recordIOError(const std::exception_ptr& error) {
    lastError_ = std::string(errorPrefix) + diagnosticOf(error);
    handle_.reset();
    handleDay_.reset();
}

LogFileStatus LogFileStore::status() {
    try {
        LogFileStatus status;
        for (const auto& file : listLogFiles(directory_)) {
            struct stat info {};
            // lstat measures the entry itself and does not follow a symbolic link.
            if (::lstat(file.c_str(), &info) != 0) {
                throwSystemError(errno, "measure log file");
            }
            status.fileCount += 1;
            status.byteCount += info.st_size;
        }
        status.lastError = lastError_ ? lastError_ : pruneError_;
        return status;
    } catch (...) {
        recordIOError(std::current_exception());
        // The counts gathered so far are discarded, so a partial sum is never shown as the total.
        return LogFileStatus{0, 0, lastError_};
    }
}

// Closes the current file first, so the next write creates a new file instead of appending to a
// deleted one. The first file that cannot be removed ends the loop, and the error is both recorded
// and passed on to the caller.
void LogFileStore::deleteAll() {
    try {
        closeCurrentFile();
        for (const auto& file : listLogFiles(directory_)) {
            removeFile_(file);
        }
        lastError_.reset();
        pruneError_.reset();
    } catch (...) {
        recordIOError(std::current_exception());
        throw;
    }
}

void LogFileStore::snapshot(const std::filesystem::path& destination, std::optional<Date> start, Date end) {
    try {
        // Syncs what has been appended to the open file before the copies are made.
        if (handle_ && ::fsync(handle_.get()) != 0) {
            throwSystemError(errno, "sync log file");
        }
        createPrivateDirectories(destination, "create snapshot folder");
        const std::string endDay = logDayText(end);
        const std::optional<std::string> startDay = start ? std::optional(logDayText(*start)) : std::nullopt;
        for (const auto& file : listLogFiles(directory_)) {
            const std::string day = logFileDay(file.filename().string());
            // Selects whole days: with files for days 1 to 4, a start on day 2 and an end on day
            // 3, it copies days 2 and 3. Entries of those days outside the exact times are copied
            // too and are left for the reader to filter.
            if (endDay < day || (startDay && day < *startDay)) {
                continue;
            }
            // Fails when the destination already holds an item of that name.
            std::filesystem::copy_file(file, destination / file.filename(),
                                       std::filesystem::copy_options::none);
        }
    } catch (...) {
        recordIOError(std::current_exception());
        throw;
    }
}

} // namespace quillmere
