#pragma once

// clang-format off
// Before the engine's headers: moc's own preprocessor fails on <compare> when it is the first standard header
// it meets, as it is through Date.h.
#include <string>
// clang-format on

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/Date.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereLogging/FileLogWriter.h"
#include "QuillmereLogging/LogExportTypes.h"
#include "QuillmereLogging/SystemLog.h"
#include "QuillmereUI/Settings/DiagnosticsSubmitter.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quillmere {

// The outcome of sending logs to support.
struct LogsSent {
    // The service's reference for the archive, which the user quotes to support.
    std::string reference;
    std::int64_t bytes = 0;
    friend bool operator==(const LogsSent&, const LogsSent&) = default;
};
struct LogsSendFailed {
    std::string message;
    friend bool operator==(const LogsSendFailed&, const LogsSendFailed&) = default;
};
using LogsSendResult = std::variant<LogsSent, LogsSendFailed>;

// The model behind the Logging tab and the send sheet: the file-logging switch, the number and size of the
// log files, their deletion, the export of a timeframe as a ZIP archive the user saves, and the sending of
// such an archive to support. Export, deletion and sending exclude one another: a request while one runs is
// refused, never queued. Blocking work (the writer's status and deletion, the export, temporary files) runs
// on the pool. Main thread; every signal means a changed value.
class LoggingModel final : public QObject {
    Q_OBJECT

public:
    // What a save panel proposes.
    struct SavePanelRequest {
        QString title;
        QString proposedName;
    };
    // Shows a save panel for a ZIP archive, as a sheet of `window` when there is one, and calls `done` once
    // on the main thread with the chosen file, or with nothing when the user cancelled.
    using SavePanel = std::function<void(const SavePanelRequest& request, QWidget* window,
                                         std::function<void(std::optional<std::filesystem::path>)> done)>;

    struct Services {
        // Required: the writer of the log files (FileLogWriter::shared() in the application).
        std::shared_ptr<FileLogWriter> writer;
        // The system's when null.
        std::shared_ptr<Clock> clock;
        // The file dialog (logExportSavePanel()) when empty.
        SavePanel savePanel;
        // Where the model's log lines go besides the log file; the systemd journal when null.
        std::shared_ptr<SystemLog> logSink;
    };

    static constexpr std::string_view sendFolderPrefix = "Quillmere-log-send-";
    static constexpr std::string_view sendArchiveName = "Quillmere Logs.zip";

    // Reads the writer's switch once; counts no files yet. Throws std::invalid_argument without a writer.
    explicit LoggingModel(Services services, QObject* parent = nullptr);

    const std::shared_ptr<FileLogWriter>& writer() const { return writer_; }
    const AppLogger& logger() const { return logger_; }

    // --- File logging
    bool isEnabled() const { return isEnabled_; }
    const std::optional<Date>& enabledAt() const { return enabledAt_; }
    // Switches file logging, logging the change where it still reaches the file, then refreshes the figures
    // in a task of its own. The same value does nothing.
    void setEnabled(bool enabled);

    // --- The log files as last counted
    std::int64_t fileCount() const { return fileCount_; }
    std::int64_t byteCount() const { return byteCount_; }
    const std::optional<std::string>& storageError() const { return storageError_; }
    QCoro::Task<> refresh();

    // --- Export and deletion; their outcome is one result line
    bool isExporting() const { return isExporting_; }
    bool isDeleting() const { return isDeleting_; }
    bool isSending() const { return isSending_; }
    bool isBusy() const { return isExporting_ || isDeleting_ || isSending_; }
    const std::optional<std::string>& resultMessage() const { return resultMessage_; }
    bool exportFailed() const { return exportFailed_; }
    const std::optional<std::filesystem::path>& exportURL() const { return exportURL_; }

    // Deletes every log file, without asking.
    QCoro::Task<> deleteLogs();
    // Asks where to save (a sheet of `window` when given), then writes the archive of the timeframe there
    // with `report` in its report.
    QCoro::Task<> exportLogs(std::string report, QPointer<QWidget> window);

    // --- Sending
    const std::optional<LogsSendResult>& sendResult() const { return sendResult_; }
    void clearSendResult();
    // Exports the timeframe into a private temporary folder and uploads it through `submitter`, which must
    // outlive the call. True when the service received it; false when refused or failed (see sendResult()).
    QCoro::Task<bool> send(std::string report, std::string description, std::string email,
                           DiagnosticsSubmitter* submitter);

    // --- The timeframe; in memory only
    LogDuration duration() const { return duration_; }
    void setDuration(LogDuration duration);
    Date startDate() const { return startDate_; }
    void setStartDate(Date date);
    Date endDate() const { return endDate_; }
    void setEndDate(Date date);
    // A custom timeframe that starts after it ends; equal dates are fine.
    bool hasInvalidCustomRange() const;

    // The proposed name of an exported archive, with the current UTC date.
    QString proposedExportName() const;
    // The environment line, the file-logging switch, then `report` unchanged.
    std::string reportText(const std::string& report) const;

Q_SIGNALS:
    void enabledChanged();       // isEnabled, enabledAt
    void storageChanged();       // fileCount, byteCount, storageError
    void activityChanged();      // isExporting, isDeleting, isSending
    void exportOutcomeChanged(); // resultMessage, exportFailed, exportURL
    void sendResultChanged();
    void timeframeChanged(); // duration, startDate, endDate

private:
    // The range of the timeframe, ending now for the relative ones. Throws LogExportError(invalidRange).
    LogTimeRange timeRange() const;
    // Each setter signals only a changed value.
    void setStorage(std::int64_t fileCount, std::int64_t byteCount, std::optional<std::string> error);
    void setActivity(bool& flag, bool value);
    void setExportOutcome(std::optional<std::string> message, bool failed,
                          std::optional<std::filesystem::path> url);
    void setSendResult(std::optional<LogsSendResult> result);
    QCoro::Task<> failExport(std::exception_ptr error);
    QCoro::Task<bool> failSend(std::exception_ptr error, std::filesystem::path folder, bool created);
    QCoro::Task<std::optional<std::filesystem::path>> askForDestination(QPointer<QWidget> window);

    const std::shared_ptr<FileLogWriter> writer_;
    const std::shared_ptr<Clock> clock_;
    const SavePanel savePanel_;
    const AppLogger logger_;

    bool isEnabled_ = false;
    std::optional<Date> enabledAt_;
    std::int64_t fileCount_ = 0;
    std::int64_t byteCount_ = 0;
    std::optional<std::string> storageError_;
    bool isExporting_ = false;
    bool isDeleting_ = false;
    bool isSending_ = false;
    std::optional<std::string> resultMessage_;
    bool exportFailed_ = false;
    std::optional<std::filesystem::path> exportURL_;
    std::optional<LogsSendResult> sendResult_;
    LogDuration duration_ = LogDuration::last2Hours;
    Date startDate_;
    Date endDate_;
};

// The save panel of the application: a QFileDialog for ZIP archives.
LoggingModel::SavePanel logExportSavePanel();

} // namespace quillmere
