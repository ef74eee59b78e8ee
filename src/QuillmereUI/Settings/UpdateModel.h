#pragma once

#include "QuillmereLogging/AppLogger.h"
#include "QuillmereLogging/SystemLog.h"
#include "QuillmereUI/Settings/UpdateControls.h"
#include "QuillmereUI/Settings/UpdaterBackend.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillmere {

// The application's side of the software updater: starts it once, mirrors its automatic-check preference,
// runs the checks the user asks for, and holds back the relaunch that installs an update while downloads are
// in progress, unless the user says to go ahead. After construction it is started or failed for good.
// Main thread.
class UpdateModel final : public UpdateControls, private UpdaterDelegate {
    Q_OBJECT

public:
    // An application-modal alert: its message, its informative text and its buttons, the first the default.
    struct Alert {
        QString message;
        QString informativeText;
        QStringList buttons;
    };
    // Shows the alert and ends with the index of the button chosen (-1 when it closed otherwise).
    using AlertPresenter = std::function<QCoro::Task<int>(Alert)>;

    struct Services {
        // Required: the updater.
        std::shared_ptr<UpdaterBackend> backend;
        // Required: whether jobs are queued, transferring, pausing or removing.
        std::function<bool()> hasDownloadsInProgress;
        // Brings the application's windows to the front; raises the active window when empty.
        std::function<void()> bringToFront;
        // A QMessageBox opened application-modal when empty.
        AlertPresenter alert;
        // The system's when null.
        std::shared_ptr<Sleeper> sleeper;
        // Where the "updates" log lines go besides the log file; the systemd journal when null.
        std::shared_ptr<SystemLog> logSink;
    };

    static constexpr std::string_view startupErrorText =
        "The update service could not start. Quit Quillmere, open it again, and try once more.";

    // Starts the updater; a failure is kept as startupError(). Throws std::invalid_argument when a required
    // service is missing.
    explicit UpdateModel(Services services, QObject* parent = nullptr);
    ~UpdateModel() override;

    bool automaticallyChecks() const override { return automaticallyChecks_; }
    // Stores the value and hands it to the updater when the updater holds another.
    void setAutomaticallyChecks(bool automaticallyChecks) override;
    std::optional<std::string> startupError() const override { return startupError_; }
    // Brings the application to the front, then starts the updater's check or says in an alert why not.
    void checkForUpdates() override;

    // Before an installation: returns at once without downloads in progress; otherwise asks whether to
    // install now or after the downloads, and in the second case returns once they have ended.
    QCoro::Task<> waitForDownloadsIfAsked();

private:
    bool postponeRelaunch(std::function<void()> install) override;
    void updateCheckAborted(std::string domain, long long code) override;
    void start();
    void showAlert(QString informativeText);

    const Services services_;
    const std::shared_ptr<Sleeper> sleeper_;
    const AppLogger logger_;
    // How callbacks from the updater's threads reach this object without keeping it alive.
    const std::shared_ptr<MainAnchor<UpdateModel>> anchor_;
    bool started_ = false;
    std::optional<std::string> startupError_;
    bool automaticallyChecks_ = false;
};

// An application-modal QMessageBox with plain text, opened without blocking.
QCoro::Task<int> presentApplicationAlert(UpdateModel::Alert alert);

} // namespace quillmere
