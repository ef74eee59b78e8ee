/*
 * Runs the log settings: switching file logging, counting and deleting saved logs, exporting them
 * to a file and sending them to support. Each long action is a coroutine that refuses to start
 * while isBusy(), raises its activity flag, moves the file work to a pool and lowers the flag at
 * the end. The model may be destroyed during any wait, so a QPointer is checked before members are
 * touched again. State changes go through small setters that emit a signal only when a value
 * really changed.
 */
#include "QuillmereUI/Settings/LoggingModel.h"

#include "QuillmereBackend/DiagnosticDescription.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereLogging/LogExporter.h"
#include "QuillmereUI/Toolkit/Formatters.h"
#include "QuillmereUI/Toolkit/Observable.h"

#include <QDateTime>
#include <QDir>
#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace quillmere {

namespace {

// Called from the constructor's initialiser list, so that a null writer throws before other
// members are built from it.
std::shared_ptr<FileLogWriter> required(std::shared_ptr<FileLogWriter> writer) {
    if (!writer) {
        throw std::invalid_argument("LoggingModel needs a log writer");
    }
    return writer;
}

// Rethrowing is the only way to look inside an exception_ptr. Exceptions not derived from
// std::exception carry no known text and get the fixed sentence.
std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

// The folder of one send: private, because the archive names servers and paths, and new, so that nothing
// another user prepared in the shared temporary folder is used.
void createPrivateFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder.parent_path());
    // mkdir fails if the path already exists, where create_directories would accept it, so success
    // proves the folder is new. Mode 0700 is given at creation, leaving no moment with wider
    // access.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        throw std::filesystem::filesystem_error("Could not create a folder for the log archive", folder,
                                                std::error_code(errno, std::generic_category()));
    }
}

// Leaves nothing of a send behind; a folder that cannot be removed stays.
QCoro::Task<> removeTemporaryItem(std::filesystem::path item) {
    co_await onPool([&] {
        std::error_code ignored;
        // The error_code overload does not throw for file system errors, so a failed clean-up does
        // not turn a finished send into a failure.
        std::filesystem::remove_all(item, ignored);
    });
}

std::string timeframeText(LogDuration duration) {
    return "timeframe=" + std::string(rawValue(duration));
}

} // namespace

// Absent services are replaced by the system clock and the standard save panel. Members are
// initialised in the order of their declaration, so writer_ has to be declared before logger_,
// isEnabled_ and enabledAt_, which read it.
LoggingModel::LoggingModel(Services services, QObject* parent)
    : QObject(parent), writer_(required(std::move(services.writer))),
      clock_(services.clock ? std::move(services.clock) : SystemClock::shared()),
      savePanel_(services.savePanel ? std::move(services.savePanel) : logExportSavePanel()),
      logger_("logging", writer_, std::move(services.logSink)), isEnabled_(writer_->isEnabled()),
      enabledAt_(writer_->enabledAt()) {
    // The custom range starts out as the last two hours (7200 seconds): opened at 14:00, it runs
    // from 12:00 to 14:00.
    startDate_ = clock_->now().addingSeconds(-7'200);
    endDate_ = clock_->now();
}

void LoggingModel::setEnabled(bool enabled) {
    if (enabled == isEnabled_) {
        return;
    }
    if (!enabled) {
        // Still written to the file, which closes with the switch.
        logger_.notice("File logging disabled by user");
    }
    writer_->setEnabled(enabled);
    isEnabled_ = enabled;
    enabledAt_ = writer_->enabledAt();
    Q_EMIT enabledChanged();
    // Logged only after the switch, because before it the file would not have taken these lines.
    if (enabled) {
        logger_.notice("File logging enabled by user");
        logger_.info(appEnvironmentLine().toStdString());
    }
    // The file count and size are brought up to date without making the caller wait.
    TaskHandle::start(
        [](std::stop_token, QPointer<LoggingModel> model) -> QCoro::Task<> {
            if (model) {
                co_await model->refresh();
            }
        },
        QPointer(this));
}

QCoro::Task<> LoggingModel::refresh() {
    QPointer self(this);
    // The copy keeps the writer alive on the pool even if the model is destroyed meanwhile. The
    // lambda captures this local, not the member, so it never touches the model.
    const auto writer = writer_;
    const LogFileStatus status = co_await onPool([&] { return writer->fetchStatus(); });
    if (self) {
        setStorage(status.fileCount, status.byteCount, status.lastError);
    }
}

QCoro::Task<> LoggingModel::deleteLogs() {
    if (isBusy()) {
        co_return;
    }
    QPointer self(this);
    setActivity(isDeleting_, true);
    const auto writer = writer_;
    // The exception is carried out of the handler because co_await is not allowed inside a catch
    // block.
    std::exception_ptr failure;
    try {
        co_await onPool([&] { writer->removeAllLogs(); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        // A failed deletion leaves the exported file's location as it was; a successful one clears
        // it.
        setExportOutcome("Could not delete the logs. " + messageOf(failure), true, exportURL_);
    } else {
        setExportOutcome("Saved logs deleted.", false, std::nullopt);
    }
    // The flag is lowered only after the refresh, so the new storage figures are in place when the
    // action ends.
    co_await refresh();
    if (self) {
        setActivity(isDeleting_, false);
    }
}

QCoro::Task<> LoggingModel::exportLogs(std::string report, QPointer<QWidget> window) {
    if (isBusy()) {
        co_return;
    }
    QPointer self(this);
    setActivity(isExporting_, true);
    // Clears the outcome of the previous action, so that it is not taken for the result of this
    // one.
    setExportOutcome(std::nullopt, false, std::nullopt);
    // Checked before the save panel opens, so the user is not asked for a file that could not be
    // written.
    if (hasInvalidCustomRange()) {
        const auto failure = std::make_exception_ptr(LogExportError(LogExportError::Case::invalidRange));
        co_await failExport(failure);
        co_return;
    }
    const std::optional<std::filesystem::path> destination = co_await askForDestination(window);
    if (!self) {
        co_return;
    }
    // Cancelling is not a failure: no message is set and only the flag is lowered.
    if (!destination) {
        setActivity(isExporting_, false);
        co_return;
    }
    std::exception_ptr failure;
    LogExportResult result;
    try {
        // Taken after the panel has been answered, so a range that ends now includes what was
        // logged while it was open.
        const LogTimeRange range = timeRange();
        logger_.notice("Export requested " + timeframeText(duration_));
        // Built here because it reads the model's members, which the pool work must not do.
        const std::string text = reportText(report);
        const auto writer = writer_;
        result = co_await onPool([&] { return LogExporter::exportLogs(*writer, range, text, *destination); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        co_await failExport(failure);
        co_return;
    }
    const QString size = byteCountFormatter().string(result.byteCount);
    setExportOutcome("Saved " + std::to_string(result.lineCount) + " log entries (" + size.toStdString() +
                         ").",
                     false, result.destination);
    logger_.notice("Export finished lines=" + std::to_string(result.lineCount) +
                   " bytes=" + std::to_string(result.byteCount));
    co_await refresh();
    if (self) {
        setActivity(isExporting_, false);
    }
}

// Turns the panel's callback into something to await. The callback and this coroutine share the
// continuation, so it lasts as long as either needs it. A panel must always answer, with an empty
// value for a cancellation, or the export would stay busy.
QCoro::Task<std::optional<std::filesystem::path>> LoggingModel::askForDestination(QPointer<QWidget> window) {
    auto answer = std::make_shared<Continuation<std::optional<std::filesystem::path>>>();
    const SavePanelRequest request{QStringLiteral("Export Logs"), proposedExportName()};
    savePanel_(request, window.data(),
               [answer](std::optional<std::filesystem::path> file) { answer->resume(std::move(file)); });
    co_return co_await *answer;
}

// The common end of a failed export: shows the message, logs the error, refreshes the figures and
// lowers the flag that exportLogs() raised.
QCoro::Task<> LoggingModel::failExport(std::exception_ptr error) {
    QPointer self(this);
    setExportOutcome(messageOf(error), true, std::nullopt);
    logger_.error("Log export failed", error);
    co_await refresh();
    if (self) {
        setActivity(isExporting_, false);
    }
}

// Returns true only when the archive was written and uploaded. The submitter is used after the
// wait for the export, so it has to live at least until then.
QCoro::Task<bool> LoggingModel::send(std::string report, std::string description, std::string email,
                                     DiagnosticsSubmitter* submitter) {
    if (isBusy() || submitter == nullptr) {
        co_return false;
    }
    QPointer self(this);
    setActivity(isSending_, true);
    setSendResult(std::nullopt);
    // A random UUID gives each send its own folder, which createPrivateFolder() requires, as it
    // refuses an existing one.
    const std::filesystem::path folder = std::filesystem::path(QDir::tempPath().toStdString()) /
                                         (std::string(sendFolderPrefix) + UUID::random().uuidString());
    const std::filesystem::path archive = folder / sendArchiveName;
    bool created = false;
    std::exception_ptr failure;
    LogExportResult exported;
    DiagnosticReceipt receipt;
    try {
        const LogTimeRange range = timeRange();
        logger_.notice("Send to support requested " + timeframeText(duration_));
        const std::string text = reportText(report);
        const auto writer = writer_;
        exported = co_await onPool([&] {
            createPrivateFolder(folder);
            // Set once the folder exists and before the export, so a failed export still has its
            // folder removed, while a failed creation leaves the path untouched.
            created = true;
            return LogExporter::exportLogs(*writer, range, text, archive);
        });
        // Trimmed first, so that surrounding blanks do not use up the permitted length.
        const std::string trimmedDescription =
            DiagnosticDescription::limited(unicode::trimmingWhitespaceAndNewlines(description));
        const std::string trimmedEmail = unicode::trimmingWhitespaceAndNewlines(email);
        receipt = co_await submitter->submitDiagnostics(archive, trimmedDescription, trimmedEmail);
    } catch (...) {
        failure = std::current_exception();
    }
    // Even without the model the archive must not stay on disk. Only locals are used from here, so
    // the clean-up can still run.
    if (!self) {
        if (created) {
            co_await removeTemporaryItem(folder);
        }
        co_return false;
    }
    if (failure) {
        setSendResult(LogsSendFailed{messageOf(failure)});
        logger_.error("Sending logs to support failed", failure);
    } else {
        setSendResult(LogsSent{receipt.reference, exported.byteCount});
        logger_.notice("Logs sent to support reference=" + receipt.reference + " lines=" +
                       std::to_string(exported.lineCount) + " bytes=" + std::to_string(exported.byteCount));
    }
    // A folder that was never made here may be someone else's: only ours is removed.
    if (created) {
        co_await removeTemporaryItem(folder);
    }
    // Removing the folder was another wait, so the model has to be checked once more.
    if (self) {
        setActivity(isSending_, false);
    }
    // Reads a local, so the answer is right even if the model is gone.
    co_return !failure;
}

void LoggingModel::clearSendResult() {
    setSendResult(std::nullopt);
}

void LoggingModel::setDuration(LogDuration duration) {
    if (assignIfChanged(duration_, duration)) {
        Q_EMIT timeframeChanged();
    }
}

void LoggingModel::setStartDate(Date date) {
    if (assignIfChanged(startDate_, date)) {
        Q_EMIT timeframeChanged();
    }
}

void LoggingModel::setEndDate(Date date) {
    if (assignIfChanged(endDate_, date)) {
        Q_EMIT timeframeChanged();
    }
}

bool LoggingModel::hasInvalidCustomRange() const {
    // Equal start and end dates count as valid, and the dates do not matter for the other
    // durations.
    return duration_ == LogDuration::custom && startDate_ > endDate_;
}

LogTimeRange LoggingModel::timeRange() const {
    const Date now = clock_->now();
    if (duration_ == LogDuration::custom) {
        return LogTimeRange(startDate_, endDate_);
    }
    // A duration without a span gives a range with no start, reaching back to the oldest entry. A
    // span of 3600 seconds at 14:00 gives 13:00 to 14:00.
    const std::optional<double> seconds = span(duration_);
    const std::optional<Date> start = seconds ? std::optional(now.addingSeconds(-*seconds)) : std::nullopt;
    return LogTimeRange(start, now);
}

QString LoggingModel::proposedExportName() const {
    const auto milliseconds = static_cast<qint64>(clock_->now().timeIntervalSince1970() * 1000.0);
    // The day is taken in UTC, so late in the evening west of Greenwich the name can already carry
    // the next day's date.
    const QDate day = QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC).date();
    return QStringLiteral("Quillmere Logs ") + day.toString(Qt::ISODate) + QStringLiteral(".zip");
}

// Puts the environment and the logging state ahead of the caller's report; both export and send
// use it.
std::string LoggingModel::reportText(const std::string& report) const {
    return appEnvironmentLine().toStdString() + "\nFile logging: " + (isEnabled_ ? "on" : "off") + "\n" +
           report;
}

void LoggingModel::setStorage(std::int64_t fileCount, std::int64_t byteCount,
                              std::optional<std::string> error) {
    bool changed = assignIfChanged(fileCount_, fileCount);
    // The assignment stands left of the ||, because on the right it would be skipped once an
    // earlier value had changed. One signal then covers all three values.
    changed = assignIfChanged(byteCount_, byteCount) || changed;
    changed = assignIfChanged(storageError_, std::move(error)) || changed;
    if (changed) {
        Q_EMIT storageChanged();
    }
}

// Takes the flag by reference, so deleting, exporting and sending share one setter and one signal.
void LoggingModel::setActivity(bool& flag, bool value) {
    if (assignIfChanged(flag, value)) {
        Q_EMIT activityChanged();
    }
}

void LoggingModel::setExportOutcome(std::optional<std::string> message, bool failed,
                                    std::optional<std::filesystem::path> url) {
    // Message, failure mark and file are set before the single signal, so listeners never see a
    // mix of two outcomes.
    bool changed = assignIfChanged(resultMessage_, std::move(message));
    changed = assignIfChanged(exportFailed_, failed) || changed;
    changed = assignIfChanged(exportURL_, std::move(url)) || changed;
    if (changed) {
        Q_EMIT exportOutcomeChanged();
    }
}

void LoggingModel::setSendResult(std::optional<LogsSendResult> result) {
    if (assignIfChanged(sendResult_, std::move(result))) {
        Q_EMIT sendResultChanged();
    }
}

} // namespace quillmere
