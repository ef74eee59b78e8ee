/*
 * Collects log records in memory and has them written by jobs on one serial queue, which also runs
 * the other work on the log files. A record goes from append into the open batch, and writeBatch
 * later hands that batch to the store. mutex_ guards the state and fixes the order of jobs;
 * configure and setEnabled take switchMutex_ before it, so that their use of the user defaults
 * stays in step. Blocking operations pass through runOnQueue. Until configure has succeeded append
 * drops what it is given, and shutDown queues the last job.
 */
#include "QuillmereLogging/FileLogWriter.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereLogging/ApplicationDataDirectory.h"
#include "QuillmereLogging/LogFileStore.h"
#include "QuillmereLogging/LogFiles.h"

#include <cerrno>
#include <future>
#include <type_traits>
#include <unistd.h>

namespace quillmere {

namespace {

std::string keyOf(std::string_view key) {
    return std::string(key);
}

// Older releases may have stored the switch as a number.
bool switchValue(const UserDefaults& defaults) {
    // A missing value or one of another type counts as off; a stored number counts as on unless it
    // is 0.
    const auto value = defaults.object(keyOf(FileLogWriter::enabledKey));
    if (!value) {
        return false;
    }
    if (const auto* flag = std::get_if<bool>(&*value)) {
        return *flag;
    }
    if (const auto* integer = std::get_if<std::int64_t>(&*value)) {
        return *integer != 0;
    }
    if (const auto* number = std::get_if<double>(&*value)) {
        return *number != 0;
    }
    return false;
}

// A current key wins whenever it is present, even when it holds false, so an old choice cannot
// override a newer one. The previous key is left in place.
void copyPreviousKey(UserDefaults& defaults, std::string_view currentKey, std::string_view previousKey) {
    if (defaults.object(keyOf(currentKey))) {
        return;
    }
    if (auto previous = defaults.object(keyOf(previousKey))) {
        defaults.set(keyOf(currentKey), *previous);
    }
}

// Holds a value for the whole life of the process: never destroyed, so code still running during exit
// (a detached thread that logs) never meets a destroyed object.
template <typename T>
union Immortal {
    template <typename... Arguments>
    explicit Immortal(Arguments&&... arguments) : value(std::forward<Arguments>(arguments)...) {}
    // The empty body is needed: a union does not destroy its member by itself, and a member with a
    // non-trivial destructor would otherwise leave the union with a deleted one.
    ~Immortal() {}
    T value;
};

// Drains the shared writer's queue and joins its thread when static objects are destroyed, so records
// queued before exit reach the disk and no thread outlives the objects it uses.
struct SharedWriterShutdown {
    FileLogWriter* writer;
    ~SharedWriterShutdown() { writer->shutDown(); }
};

} // namespace

// clock_ is declared before store_, so the store receives the clock already chosen here. The
// process id is kept so that runOnQueue and shutDown can recognise a forked child.
FileLogWriter::FileLogWriter(FileLogWriterOptions options)
    : clock_(options.clock ? std::move(options.clock) : SystemClock::shared()), owningProcess_(::getpid()),
      store_(std::make_unique<LogFileStore>(clock_, std::move(options.removeFile))) {
    state_.queue =
        options.queue ? std::move(options.queue) : std::make_shared<SerialQueue>(std::string(queueLabel));
}

FileLogWriter::FileLogWriter(FileLogWriterConfiguration configuration, FileLogWriterOptions options)
    : FileLogWriter(std::move(options)) {
    configure(std::move(configuration));
}

// Queued jobs capture `this`, so they must finish before the members go. After an explicit
// shutDown this call returns at once.
FileLogWriter::~FileLogWriter() {
    shutDown();
}

std::shared_ptr<FileLogWriter> FileLogWriter::shared() {
    static Immortal<std::shared_ptr<FileLogWriter>> instance(std::make_shared<FileLogWriter>());
    // The raw pointer stays valid up to the destructor of `shutdown`, because `instance` never
    // gives up its reference.
    static SharedWriterShutdown shutdown{instance.value.get()};
    return instance.value;
}

FileLogWriterConfiguration FileLogWriter::configurationFor(const ApplicationDataDirectory& dataDirectory,
                                                           std::shared_ptr<UserDefaults> defaults) {
    try {
        // Braced initializers are evaluated from left to right, so when url throws, `defaults` has
        // not been moved yet and the handler can still pass it on.
        return {dataDirectory.url() / "Logs", std::move(defaults), std::nullopt};
    } catch (const std::exception& error) {
        return {dataDirectory.fallbackLogsDirectory(), std::move(defaults), std::string(error.what())};
    }
}

bool FileLogWriter::configureShared(std::shared_ptr<UserDefaults> defaults,
                                    const ApplicationDataDirectory& dataDirectory) {
    return shared()->configure(configurationFor(dataDirectory, std::move(defaults)));
}

bool FileLogWriter::configureShared(std::shared_ptr<UserDefaults> defaults) {
    return configureShared(std::move(defaults), ApplicationDataDirectory::shared());
}

bool FileLogWriter::configure(FileLogWriterConfiguration configuration) {
    // Held to the end, so no other configure or setEnabled can come between the check, the reading
    // of the defaults without mutex_, and the update of the state.
    std::lock_guard order(switchMutex_);
    {
        std::lock_guard lock(mutex_);
        if (state_.configured || !state_.queue || state_.stopped) {
            return false;
        }
    }
    bool enabled = false;
    std::optional<Date> enabledAt;
    if (configuration.defaults) {
        // Runs also when the writer is unavailable, so the preference survives into the next launch.
        copyPreviousKey(*configuration.defaults, enabledKey, previousEnabledKey);
        copyPreviousKey(*configuration.defaults, enabledAtKey, previousEnabledAtKey);
        enabled = switchValue(*configuration.defaults);
        // A time stored beside a switch that is off is ignored, including one just copied from the
        // previous key.
        enabledAt = enabled ? configuration.defaults->dateValue(keyOf(enabledAtKey)) : std::nullopt;
    }
    std::lock_guard lock(mutex_);
    state_.configured = true;
    state_.available = !configuration.unavailableReason.has_value();
    state_.enabled = enabled;
    state_.enabledAt = enabledAt;
    // Copied, not moved, because the job queued below still takes the path.
    state_.directory = configuration.directory;
    state_.defaults = std::move(configuration.defaults);
    // Queued under the same lock that switches the writer on, so the folder is prepared before the
    // first record is written.
    enqueueLocked([this, directory = std::move(configuration.directory),
                   reason = std::move(configuration.unavailableReason)]() mutable {
        store_->configure(std::move(directory), std::move(reason));
    });
    return true;
}

std::filesystem::path FileLogWriter::directory() const {
    std::lock_guard lock(mutex_);
    return state_.directory;
}

bool FileLogWriter::isEnabled() const {
    std::lock_guard lock(mutex_);
    return state_.enabled;
}

std::optional<Date> FileLogWriter::enabledAt() const {
    std::lock_guard lock(mutex_);
    return state_.enabledAt;
}

std::int64_t FileLogWriter::pendingBytes() const {
    std::lock_guard lock(mutex_);
    return state_.pendingBytes;
}

std::int64_t FileLogWriter::droppedRecords() const {
    std::lock_guard lock(mutex_);
    return state_.droppedRecords;
}

void FileLogWriter::setEnabled(bool enabled) {
    std::lock_guard order(switchMutex_);
    std::shared_ptr<UserDefaults> defaults;
    std::optional<Date> enabledAt;
    {
        std::lock_guard lock(mutex_);
        // Setting the switch to the value it already has changes nothing, so switching on twice
        // keeps the first enabledAt.
        if (!state_.available || !state_.queue || state_.stopped || state_.enabled == enabled) {
            return;
        }
        state_.enabled = enabled;
        state_.enabledAt = enabled ? std::optional(clock_->now()) : std::nullopt;
        // Queued under the lock: records accepted before the change are written before the file closes,
        // records accepted after it come after.
        enqueueLocked([this, enabled] { store_->applyEnabled(enabled); });
        defaults = state_.defaults;
        enabledAt = state_.enabledAt;
    }
    if (!defaults) {
        return;
    }
    defaults->set(keyOf(enabledKey), enabled);
    if (enabledAt) {
        defaults->set(keyOf(enabledAtKey), *enabledAt);
    } else {
        defaults->remove(keyOf(enabledAtKey));
    }
}

void FileLogWriter::append(std::string record, Date time) {
    const auto size = static_cast<std::int64_t>(record.size());
    std::lock_guard lock(mutex_);
    if (!state_.enabled || !state_.available || !state_.queue || state_.stopped) {
        return;
    }
    // With 4,194,300 bytes pending, a record of 4 bytes still fits and one of 5 is dropped.
    // Dropping bounds the memory in use without making the caller wait.
    if (state_.pendingBytes + size > pendingLimit) {
        state_.droppedRecords += 1;
        return;
    }
    // Only the first record of a batch queues a job; those that follow just join its vector. The
    // job cannot take the batch before the record is in it, since writeBatch needs the lock held
    // here.
    if (!state_.openBatch) {
        auto batch = std::make_shared<RecordBatch>();
        state_.queue->async([this, batch] { writeBatch(batch); });
        state_.openBatch = std::move(batch);
    }
    state_.openBatch->records.push_back({std::move(record), time});
    state_.pendingBytes += size;
}

void FileLogWriter::writeBatch(const std::shared_ptr<RecordBatch>& batch) {
    std::vector<LogRecord> records;
    {
        std::lock_guard lock(mutex_);
        // Later records must start a new batch, as this one is being taken. The comparison matters
        // because another job may have closed this batch already and a newer one may be open,
        // which has to stay.
        if (state_.openBatch == batch) {
            state_.openBatch.reset();
        }
        // Taking the records out under the lock lets the disk write below run without it, so
        // append is not held up.
        records.swap(batch->records);
    }
    std::int64_t bytes = 0;
    for (const auto& record : records) {
        bytes += static_cast<std::int64_t>(record.bytes.size());
    }
    store_->writeRecords(records);
    std::lock_guard lock(mutex_);
    // Subtracted only after the write, so records being written still count towards pendingLimit.
    state_.pendingBytes -= bytes;
}

bool FileLogWriter::enqueueLocked(std::function<void()> job) {
    if (!state_.queue || state_.stopped) {
        return false;
    }
    // Take record A, a flush and record B: without this reset B would join the batch of A, ahead
    // of the flush in the queue.
    state_.openBatch.reset();
    state_.queue->async(std::move(job));
    return true;
}

// Runs `work` on the queue and blocks until it is done. What `work` throws is stored in the
// promise and thrown again in the caller by get.
template <typename Work>
auto FileLogWriter::runOnQueue(Work work) -> decltype(work()) {
    using Result = decltype(work());
    // std::function needs a callable that can be copied and a promise can only be moved, so the
    // job holds it through a shared pointer.
    auto promise = std::make_shared<std::promise<Result>>();
    auto finished = promise->get_future();
    bool queued = false;
    // In a forked child nothing would ever run the job.
    if (::getpid() == owningProcess_) {
        std::lock_guard lock(mutex_);
        queued = enqueueLocked([promise, work = std::move(work)]() mutable {
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    promise->set_value();
                } else {
                    promise->set_value(work());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
    }
    if (!queued) {
        throwSystemError(ESHUTDOWN, "log writer has shut down");
    }
    // The lock has been released by now. Waiting with it held would deadlock, because writeBatch
    // and the jobs of fetchStatus and removeAllLogs take it themselves.
    return finished.get();
}

void FileLogWriter::flush() {
    try {
        runOnQueue([this] { store_->flush(); });
    } catch (const std::system_error&) {
        // Only a writer that has shut down refuses; it has already brought everything to disk.
    }
}

LogFileStatus FileLogWriter::fetchStatus() {
    try {
        return runOnQueue([this] {
            LogFileStatus status = store_->status();
            const std::int64_t dropped = droppedRecords();
            if (!status.lastError && dropped != 0) {
                status.lastError = "Skipped " + std::to_string(dropped) +
                                   " log entries because disk writes could not keep up.";
            }
            return status;
        });
    } catch (const std::system_error&) {
        return LogFileStatus{};
    }
}

void FileLogWriter::removeAllLogs() {
    runOnQueue([this] {
        store_->deleteAll();
        // Reached only when deleteAll did not throw, so a failed removal keeps the count of
        // skipped records.
        std::lock_guard lock(mutex_);
        state_.droppedRecords = 0;
    });
}

void FileLogWriter::snapshot(const std::filesystem::path& destination, std::optional<Date> start, Date end) {
    // Capturing `destination` by reference works because runOnQueue returns only after the job has
    // finished with it.
    runOnQueue([this, &destination, start, end] { store_->snapshot(destination, start, end); });
}

std::vector<std::filesystem::path> FileLogWriter::logFiles(const std::filesystem::path& folder) {
    return listLogFiles(folder);
}

void FileLogWriter::shutDown() {
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(mutex_);
        if (!state_.queue || state_.stopped) {
            return;
        }
        // fork carries over only the calling thread, so waiting for the queue here would never
        // end. Setting `stopped` makes later calls turn back.
        if (::getpid() != owningProcess_) {
            state_.stopped = true;
            return;
        }
        // The closing job goes in before the queue is moved out, since enqueueLocked refuses
        // without one. Both happen under one lock, so no record can be queued behind the close.
        enqueueLocked([this] { store_->close(); });
        queue = std::move(state_.queue);
    }
    // Waits for every queued job, also when someone else shares the queue and keeps it alive.
    queue->sync([] {});
}

} // namespace quillmere
