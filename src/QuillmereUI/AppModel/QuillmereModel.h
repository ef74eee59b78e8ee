#pragma once

#include "QuillmereConnections/ConnectionStore.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/RemoteSession.h"
#include "QuillmereCore/TLSCertificate.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereCore/UserDefaults.h"
#include "QuillmereCredentials/KeychainBackend.h"
#include "QuillmereCredentials/KeychainCredentialStore.h"
#include "QuillmereFTPS/FTPSCertificateTrust.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereLogging/SystemLog.h"
#include "QuillmereTransfers/KeepAwake.h"
#include "QuillmereTransfers/TransferCoordinator.h"
#include "QuillmereTransfers/TransferQueueSnapshot.h"
#include "QuillmereTransfers/TransferQueueStore.h"
#include "QuillmereTransfers/TransferViewState.h"
#include "QuillmereTransfers/TransferWorker.h"
#include "QuillmereUI/Account/AccountModel.h"
#include "QuillmereUI/AppModel/WindowLayout.h"
#include "QuillmereUI/Settings/LoggingModel.h"
#include "QuillmereUI/Settings/SettingsTab.h"
#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Transfers/TransferAlerts.h"
#include "QuillmereUI/Trust/CertificateApprovalModel.h"

#include <QObject>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmere {

// The one application model: it owns the saved connections, the transfer engine and the window layout,
// opens every remote session through one connection factory, and carries the certificate questions. It lives
// on the main thread for the life of the process, and views reach the stores and the engine only through it.
//
// Construction opens the saved data and starts nothing. When the data folder, "connections.json" or
// "transfers.json" cannot be opened, startupError() says so and the stores that did not open stay null (the
// connection store stays open when only the queue failed); nothing is written then.
//
// Observed state has a getter and a change signal; a signal means a different value, never an equal one
// assigned again. The model's operations live in files of their own beside this one.
class QuillmereModel final : public QObject {
    Q_OBJECT

public:
    // What the model is built from. The application fills every service; tests fill the test seams too.
    struct Services {
        // The data folder; empty: the application's, ApplicationDataDirectory::shared().url().
        std::filesystem::path dataDirectory;
        // Opens every remote session; empty: the default connector (ConnectionFactory.h) over `credentials`.
        RemoteConnector connector;
        // Whether start() starts synchronising the saved connections.
        bool synchronizeConnections = true;
        // Posts the finished-downloads notification and plays sounds; null: nothing is posted or played.
        std::shared_ptr<TransferAlerts> alerts;
        // Required: the keyring behind `credentials` (service "com.orvik.Quillmore.credentials").
        std::shared_ptr<KeychainBackend> keychain;
        // Required: where the four preferences live.
        std::shared_ptr<UserDefaults> defaults;
        // The system's clock and sleeper when null.
        std::shared_ptr<Clock> clock;
        std::shared_ptr<Sleeper> sleeper;
        // Keeps the computer awake while downloads are outstanding; null: nothing does.
        std::shared_ptr<KeepAwake> keepAwake;
        // The optional account with the maker's service; the model keeps it for its whole life.
        std::shared_ptr<AccountModel> account;

        // Test seams; the application leaves them empty.
        std::shared_ptr<TransferQueueStore> queueStore;   // "transfers.json" in the data folder
        std::shared_ptr<TransferWorker> worker;           // the download engine over the connector
        ConnectionStore::FileWriter connectionFileWriter; // an atomic, durable write
        std::shared_ptr<SystemLog> logSink;               // the systemd journal (for every logger here)
        std::shared_ptr<FileLogWriter> logWriter;         // the log files; FileLogWriter::shared() when null
    };

    static constexpr std::string_view keepAwakeKey = "keepAwake";
    static constexpr std::string_view notifyWhenFinishedKey = "notifyWhenFinished";
    static constexpr std::string_view playSoundWhenFinishedKey = "playSoundWhenFinished";
    static constexpr std::string_view finishSoundKey = "finishSound";
    static constexpr std::string_view startupErrorText =
        "Quillmere could not open its saved data. Your files have been left intact.";
    static constexpr std::string_view initialSyncStatus = "Loading connections\u2026";

    // Never throws for saved data that cannot be opened (see startupError()); throws std::invalid_argument
    // when a required service is missing. Main thread.
    explicit QuillmereModel(Services services, QObject* parent = nullptr);
    ~QuillmereModel() override;
    QuillmereModel(const QuillmereModel&) = delete;
    QuillmereModel& operator=(const QuillmereModel&) = delete;

    // --- Fixed references
    CertificateApprovalModel& certificateApprovals() const { return *certificateApprovals_; }
    const std::shared_ptr<TransferAlerts>& alerts() const { return services_.alerts; }
    // Null when none was handed in.
    AccountModel* account() const { return services_.account.get(); }
    const std::shared_ptr<KeychainCredentialStore>& credentials() const { return credentials_; }
    // The connector injected at construction; empty when none was.
    const RemoteConnector& connectionFactory() const { return services_.connector; }
    bool synchronizeConnections() const { return services_.synchronizeConnections; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }
    const std::shared_ptr<Sleeper>& sleeper() const { return sleeper_; }
    const std::shared_ptr<UserDefaults>& defaults() const { return services_.defaults; }
    // The model's log, category "app".
    const AppLogger& logger() const { return logger_; }
    // File logging, export and sending logs, for the settings window.
    LoggingModel& logging() const { return *logging_; }

    // --- Observed state
    SettingsTab settingsTab() const { return settingsTab_; }
    void setSettingsTab(SettingsTab tab);
    const std::vector<ConnectionProfile>& profiles() const { return profiles_; }
    const TransferQueueSnapshot& transfers() const { return transfers_; }
    const std::unordered_map<UUID, TransferActivity>& activity() const { return activity_; }
    const std::string& syncStatus() const { return syncStatus_; }
    const std::optional<std::string>& syncError() const { return syncError_; }
    // Set when the saved data failed to open; never cleared.
    const std::optional<std::string>& startupError() const { return startupError_; }
    // The application-wide alert's text; the alert clears it when dismissed.
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<std::string> message);
    NotificationAuthorization notificationStatus() const { return notificationStatus_; }

    // --- Preferences. Every assignment, also of the current value, writes the user default and runs the
    // preference's own step: keepAwake hands the value to the coordinator (in a main-thread task that reads
    // the value when it runs), turning notifyWhenFinished on asks for notification permission, and a
    // different finishSound plays once.
    bool keepAwake() const { return keepAwake_; }
    void setKeepAwake(bool keepAwake);
    bool notifyWhenFinished() const { return notifyWhenFinished_; }
    void setNotifyWhenFinished(bool notify);
    bool playSoundWhenFinished() const { return playSoundWhenFinished_; }
    void setPlaySoundWhenFinished(bool play);
    const AlertSound& finishSound() const { return finishSound_; }
    void setFinishSound(AlertSound sound);

    // --- The stores; null after a failed start (see the class comment)
    const std::shared_ptr<TransferCoordinator>& coordinator() const { return coordinator_; }
    const std::shared_ptr<ConnectionStore>& connections() const { return connections_; }
    const std::optional<WindowSessionStore>& windowSessions() const { return windowSessions_; }

    // --- Window layout as read at construction
    const WindowLayout& layoutToRestore() const { return layoutToRestore_; }
    const WindowLayout& savedLayout() const { return savedLayout_; }
    // The remote folder each connection instance shows.
    const std::unordered_map<UUID, std::string>& browserPaths() const { return browserPaths_; }
    // When the views were last published, on the continuous clock.
    std::chrono::nanoseconds publishedAsOf() const { return publishedAsOf_; }
    bool didShutDown() const { return didShutDown_; }

    // --- Connections and certificates (QuillmereModelConnections.cpp)

    // The connection factory in effect: the injected connector, else the one default connector, built once.
    // Any thread may call the returned connector, at the same time.
    RemoteConnector connector() const;
    // The approval callback of every FTPS connector the application makes: from the client's thread it asks
    // requestCertificateApproval() on the main thread and blocks until the answer. False at once when the
    // attempt's stop is requested (its question is withdrawn) and when the model is gone.
    CertificateApprovalHandler certificateApprovalHandler() const;
    // Asks the user, through the certificate queue, whether the profile's connection may trust the
    // certificate. False at once after shut-down, for a profile that is gone or now names another server,
    // and when `stop` is requested; true at once when the current profile approves the certificate already.
    QCoro::Task<bool> requestCertificateApproval(ConnectionProfile profile, TLSCertificate certificate,
                                                 std::stop_token stop);

    // --- Support (QuillmereModelSummary.cpp)

    // The state as last published, as plain text for a support report: counts, preferences, one line per
    // profile and per job; never a secret.
    std::string diagnosticSummary() const;

Q_SIGNALS:
    void settingsTabChanged();
    void profilesChanged();
    void transfersChanged();
    void activityChanged();
    void syncStatusChanged();
    void syncErrorChanged();
    void errorMessageChanged();
    void keepAwakeChanged();
    void notifyWhenFinishedChanged();
    void playSoundWhenFinishedChanged();
    void finishSoundChanged();
    void notificationStatusChanged();

private:
    friend struct QuillmereModelTestAccess;

    static Services checked(Services services);
    void readPreferences();
    void openSavedData();
    void readWindowLayoutFile();
    // The saved profile with this identifier, else that of the first instance with its identifier and server.
    std::optional<ConnectionProfile> currentProfile(const ConnectionProfile& asked) const;

    void setProfiles(std::vector<ConnectionProfile> profiles);
    void setTransfers(TransferQueueSnapshot transfers);
    void setActivity(std::unordered_map<UUID, TransferActivity> activity);
    void setSyncStatus(std::string status);
    void setSyncError(std::optional<std::string> error);
    void setNotificationStatus(NotificationAuthorization status);

    const Services services_;
    const AppLogger logger_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<Sleeper> sleeper_;
    const std::unique_ptr<CertificateApprovalModel> certificateApprovals_;
    const std::unique_ptr<LoggingModel> logging_;
    const std::shared_ptr<KeychainCredentialStore> credentials_;
    // How engine threads reach the model (the certificate questions) without keeping it alive.
    const std::shared_ptr<MainAnchor<QuillmereModel>> anchor_;
    mutable RemoteConnector defaultConnector_;

    SettingsTab settingsTab_ = SettingsTab::general;
    std::vector<ConnectionProfile> profiles_;
    TransferQueueSnapshot transfers_ = TransferQueueSnapshot::empty();
    std::unordered_map<UUID, TransferActivity> activity_;
    std::string syncStatus_{initialSyncStatus};
    std::optional<std::string> syncError_;
    std::optional<std::string> startupError_;
    std::optional<std::string> errorMessage_;
    bool keepAwake_ = true;
    bool notifyWhenFinished_ = true;
    bool playSoundWhenFinished_ = true;
    AlertSound finishSound_ = AlertSound::defaultSound();
    NotificationAuthorization notificationStatus_ = NotificationAuthorization::notDetermined;

    std::shared_ptr<ConnectionStore> connections_;
    std::shared_ptr<TransferCoordinator> coordinator_;
    std::optional<WindowSessionStore> windowSessions_;
    WindowLayout layoutToRestore_;
    WindowLayout savedLayout_;
    std::unordered_map<UUID, std::string> browserPaths_;
    std::chrono::nanoseconds publishedAsOf_{};
    bool didShutDown_ = false;
};

} // namespace quillmere
