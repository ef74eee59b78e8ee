#pragma once

#include "QuillmereConnections/ConnectionStore.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereCore/RemoteSession.h"
#include "QuillmereCore/TLSCertificate.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereCore/UserDefaults.h"
#include "QuillmereCredentials/KeychainBackend.h"
#include "QuillmereCredentials/KeychainCredentialStore.h"
#include "QuillmereFTPS/FTPSCertificateTrust.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereLogging/DataFolderIdentity.h"
#include "QuillmereLogging/SystemLog.h"
#include "QuillmereTransfers/Coordinator/KeepAwake.h"
#include "QuillmereTransfers/Coordinator/TransferCoordinator.h"
#include "QuillmereTransfers/Coordinator/TransferViewState.h"
#include "QuillmereTransfers/Disk/DestinationResolver.h"
#include "QuillmereTransfers/Download/TransferWorker.h"
#include "QuillmereTransfers/Queue/TransferQueueSnapshot.h"
#include "QuillmereTransfers/Queue/TransferQueueStore.h"
#include "QuillmereUI/Account/AccountModel.h"
#include "QuillmereUI/AppModel/DeletedConnectionError.h"
#include "QuillmereUI/AppModel/FolderPicker.h"
#include "QuillmereUI/AppModel/NetworkMonitor.h"
#include "QuillmereUI/AppModel/PromiseWaiter.h"
#include "QuillmereUI/AppModel/StartupDataError.h"
#include "QuillmereUI/AppModel/WindowLayout.h"
#include "QuillmereUI/Settings/LoggingModel.h"
#include "QuillmereUI/Settings/SettingsTab.h"
#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Toolkit/CoalescedRuns.h"
#include "QuillmereUI/Transfers/TransferAlerts.h"
#include "QuillmereUI/Trust/CertificateApprovalModel.h"

#include <QObject>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
//
// Life: construct, start() once the event loop runs, shutdown() once when the application quits. The quit
// path calls shutdown() before any window closes (the windows' claims make the layout that shutdown saves)
// and, when shutdown() has not returned within its time cap, flushes the log and ends the process (_exit)
// rather than destroy a coordinator that is still shutting down.
class FileLogWriter;
class FilePromiseWriter;
class PromiseCompletion;
class SerialQueue;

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
        // Tells whether the network can be used; null: Qt's network information (NetworkMonitor::system).
        std::shared_ptr<NetworkMonitor> network;
        // Where the model's and the engine's loggers write their file records; null: FileLogWriter::shared().
        std::shared_ptr<FileLogWriter> logWriter;
        // Opens access to download folders, for the model and the engine alike; null: the folder path as
        // stored (DestinationResolver::folderPath).
        std::shared_ptr<DestinationResolver> destinationResolver;
        // The folder panels of downloads; null: chooseDownload and locateDestination open nothing.
        std::shared_ptr<FolderPicker> folderPicker;

        // Test seams; the application leaves them empty.
        std::shared_ptr<TransferQueueStore> queueStore;   // "transfers.json" in the data folder
        std::shared_ptr<TransferWorker> worker;           // the download engine over the connector
        ConnectionStore::FileWriter connectionFileWriter; // an atomic, durable write
        std::shared_ptr<SystemLog> logSink;               // the systemd journal (for every logger here)
        std::shared_ptr<CloudService> cloud;              // the connections' sync service: none ships
    };

    static constexpr std::string_view keepAwakeKey = "keepAwake";
    static constexpr std::string_view notifyWhenFinishedKey = "notifyWhenFinished";
    static constexpr std::string_view playSoundWhenFinishedKey = "playSoundWhenFinished";
    static constexpr std::string_view finishSoundKey = "finishSound";
    static constexpr std::string_view startupErrorText =
        "Quillmere could not open its saved data. Your files have been left intact.";
    static constexpr std::string_view initialSyncStatus = "Loading connections\u2026";
    // The refresh loop's pause while anything is outstanding or a promised download is waited for, and
    // otherwise.
    static constexpr std::chrono::milliseconds busyRefreshInterval{500};
    static constexpr std::chrono::seconds idleRefreshInterval{2};
    // How often the refresh loop starts a synchronisation of the saved connections.
    static constexpr std::chrono::seconds synchronizationInterval{300};
    // How long a network change or wake waits for more before retries are shortened once.
    static constexpr std::chrono::seconds networkChangeDelay{2};
    // How long a connection instance without window and jobs stays before it is removed.
    static constexpr std::chrono::seconds retirementGrace{10};
    // How long a download's rate stays published while no bytes arrive: a rate measured before a stall
    // does not tell how fast the download goes now. On a line so slow that its reports come further apart,
    // the rate stays for `stallReports` of its report intervals instead.
    static constexpr std::chrono::seconds rateLifetime{5};
    static constexpr int stallReports = 3;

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
    // Whether the user deleted the profile of this identifier and it has not come back since; published with
    // profiles(). A profile that was never saved is not deleted.
    bool isDeletedProfile(const UUID& id) const { return deletedProfiles_.contains(id); }
    const TransferQueueSnapshot& transfers() const { return *transfers_; }
    // The same queue, shared: what a holder keeps stays as it is whatever the model publishes next.
    const std::shared_ptr<const TransferQueueSnapshot>& sharedTransfers() const { return transfers_; }
    const std::unordered_map<UUID, TransferActivity>& activity() const { return activity_; }
    const std::string& syncStatus() const { return syncStatus_; }
    const std::optional<std::string>& syncError() const { return syncError_; }
    // Whether the saved connections have a sync service to synchronise with; fixed for the model's life.
    bool hasSyncService() const { return connections_ && connections_->hasCloudService(); }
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
    // Set by shutdown(); never cleared. Afterwards nothing starts and the layout is no longer written.
    bool didShutDown() const { return didShutDown_; }

    // --- Start-up, network changes and finished transfers (QuillmereModelStart.cpp)

    // Brings the background work to life once: synchronisation of the saved connections, the coordinator's
    // pulse, the network monitor, the listener that turns each finished busy period into one sound and one
    // notification, and the refresh loop; ends after the first refresh. Does nothing when started already,
    // while a start runs, after a failed start (startupError()) and after shutdown(); a shutdown() during
    // the start leaves the coordinator stopped.
    QCoro::Task<> start();
    // True from start() until it ends.
    bool isStarting() const { return starting_; }
    // The refresh loop runs (until shutdown()).
    bool hasStarted() const { return static_cast<bool>(refreshTask_); }
    // A wake from sleep or a network that became usable: the first of a burst logs "Network path/wake
    // change received" and, 2 s later, has the coordinator shorten the waits of downloads waiting to
    // reconnect, once for the burst. Nothing after shutdown() or without a coordinator. The shell calls it
    // for logind's PrepareForSleep(false); the model calls it for the network monitor.
    void networkChanged();
    // One finished set: logs it, plays the finish sound (when on), then posts the notice (when on) and
    // re-reads the notification permission after the post.
    QCoro::Task<> transfersFinished(FinishedTransfers finished);
    // Re-reads the notification permission into notificationStatus(); nothing without alerts.
    QCoro::Task<> refreshNotificationStatus();
    // Plays finishSound(); nothing without alerts.
    void playFinishSound();

    // --- Refresh and publication (QuillmereModelRefresh.cpp)

    // Brings the published state up to date: profiles and sync status from the connection store (handing
    // changed profiles to the running connection instances), the queue and the live activity from the
    // coordinator (a new coordinator error shows once in the error alert); then resolves promise waiters,
    // retires unused connection instances and saves the window layout. Never throws. Refreshes may overlap:
    // one that a newer refresh has overtaken publishes nothing but still does the rest.
    QCoro::Task<> refresh();
    // The refresh loop's pause: busyRefreshInterval while there is outstanding work, otherwise
    // idleRefreshInterval.
    std::chrono::nanoseconds refreshInterval() const;
    // A published job is outstanding (TransferState::isOutstanding()) or a promised download is waited for:
    // the process is still needed when its last window closes.
    bool hasOutstandingWork() const;
    // A manual synchronisation of the saved connections, then a refresh (also without a connection store).
    QCoro::Task<> syncNow();
    // How the promised download `jobID` ended by the published queue, or nullopt while it is still under way.
    // A job missing from the queue counts as cancelled only when `missingIsCancelled`.
    std::optional<PromiseOutcome> promiseOutcome(const UUID& jobID, bool missingIsCancelled) const;
    // Ends every waiter whose job's outcome the published queue decides; a job missing from it counts as
    // cancelled only for waiters registered before `publishedAsOf` (the snapshot's gathering). Each waiter
    // is removed before it is resumed.
    void resolvePromiseWaiters(std::chrono::nanoseconds publishedAsOf);
    // Callers waiting for promised downloads, by waiter token.
    const std::unordered_map<UUID, PromiseWaiter>& promiseWaiters() const { return promiseWaiters_; }
    // Running promise deliveries by token; shutdown() cancels them.
    const std::unordered_map<UUID, TaskHandle>& promiseTasks() const { return promiseTasks_; }
    // The number of the latest refresh started, and the newest that published.
    std::int64_t refreshGeneration() const { return refreshGeneration_; }
    std::int64_t publishedGeneration() const { return publishedGeneration_; }

    // --- Connection instances, window claims and error presenters (QuillmereModelWindows.cpp)

    // Records a new connection instance `id` (a connection window passes its own identifier) with the
    // profile and the profile's concurrency limit, then refreshes so that it is published. Throws
    // StartupDataError without saved data and the queue's error unchanged (TransferQueueError duplicateID
    // for an identifier in use), which leaves the queue as it was. Run it through perform() to show a
    // failure.
    QCoro::Task<> createInstance(ConnectionProfile profile, UUID id);
    // A window starts showing instance `id` (it is then neither retired nor left out of the saved layout), or
    // stops showing it: on close, and before it claims another. Claims count; releasing an unclaimed
    // instance changes nothing.
    void claimWindow(const UUID& id);
    void releaseWindow(const UUID& id);
    // Asks the window of that instance, if one is open, to connect to its server again rather than go on
    // with the session it holds: what stopped a download there (a changed host key, refused sign-in) then
    // shows in it.
    void requestReconnection(const UUID& instanceID);
    // How many windows show each instance; an entry exists only while its count is at least 1.
    const std::unordered_map<UUID, std::int64_t>& windowClaims() const { return windowClaims_; }
    // The connection windows open now: every claim, whether or not the queue still lists instances of
    // windows that have closed (it keeps them while they have jobs).
    std::int64_t openConnectionWindows() const;
    // A window that can show the application-wide error alert registers a token of its own while it is on
    // screen. The first registered token presents errorMessage() (and the certificate sheet); when it goes,
    // the next one takes over. A token registered twice is kept once.
    void addErrorPresenter(const UUID& token);
    void removeErrorPresenter(const UUID& token);
    const std::vector<UUID>& errorPresenters() const { return errorPresenters_; }
    // Whether `token` is the one that presents the alert now.
    bool presentsErrors(const UUID& token) const;

    // --- Connection-instance retirement (QuillmereModelWindows.cpp)

    // Removes from the queue every published instance that has had no window claim and no job since a
    // refresh at least retirementGrace before `now` (continuous clock). A removal the queue refuses is logged
    // at DEBUG and tried again after a new grace. The refresh calls it.
    QCoro::Task<> retireOrphans(std::chrono::nanoseconds now);
    // When each unused instance may be removed.
    const std::unordered_map<UUID, std::chrono::nanoseconds>& retirementDeadlines() const {
        return retirementDeadlines_;
    }

    // --- Window layout (QuillmereModelLayout.cpp)

    // Writes "windows.json" when the open windows differ from the layout last handed to the file; never
    // before the saved layout has been handed to the first window, never after shutdown(). Called by the
    // refresh, the claims, folder changes and shutdown(). Returns at once: one writer thread writes the
    // layouts in call order and savedLayout() becomes each once it is on disk; a failed write is logged and
    // the next call writes again.
    void saveWindowSessions();
    // Ends when every layout handed over so far has been written (or has failed).
    QCoro::Task<> layoutWritten();
    // The saved layout has been handed to the first window that asked for it.
    bool hasTakenWindowsToRestore() const { return hasTakenWindowsToRestore_; }
    // The All Transfers window is shown, or goes away; claims count and never go below 0.
    void claimAllTransfers();
    void releaseAllTransfers();
    std::int64_t allTransfersClaims() const { return allTransfersClaims_; }
    // The remote folder the window of `instanceID` shows now, and the one it showed last.
    void setBrowserPath(std::string path, const UUID& instanceID);
    std::optional<std::string> browserPath(const UUID& instanceID) const;
    // The windows of the previous run, handed once to the first window that asks (`requester` names it in
    // the log): connection instances the queue lost are created again (one that cannot be is left out), and
    // the model is refreshed before the answer so that the windows find their instances. Every later request
    // gets nothing to restore.
    QCoro::Task<RestoredWindows> takeWindowsToRestore(std::string requester);

    // --- Profile changes and certificate confirmation (QuillmereModelProfiles.cpp)

    // Saves an edited or new profile: the new secret (when given) under its credential, the profile, then the
    // running connection instances of it; refreshes and synchronises in the background. The previous
    // credential is removed when the profile no longer uses it and nothing else refers to it. Throws
    // StartupDataError without the connection store, ConnectionValidationError for an invalid profile (before
    // any secret is touched), and otherwise the first failing step's error, keeping what was stored before.
    QCoro::Task<> saveProfile(ConnectionProfile profile, std::optional<ConnectionCredential> credential,
                              std::optional<UUID> previousCredentialID);
    // Deletes the profile, refreshes, synchronises in the background and then, when asked, removes its
    // secrets: its own and those its instances hold from before an edit, each unless another connection
    // uses it. Throws StartupDataError without the connection store (nothing removed) and otherwise the first
    // failing step's error; a failure to remove one of the older secrets is only logged.
    QCoro::Task<> deleteProfile(ConnectionProfile profile, bool removeCredential);
    // Removes every secret of the keyring's credential items that this data folder stored, as its own record
    // of them says, and that no stored profile record and no connection instance refers to: those left by a
    // run that ended before it could remove them. A deleted record keeps the secret its deletion kept, unless
    // the user asked for it to go and the keyring refused then. Items of the user's other data folders, of a
    // copy of this one stored after the copy was made, and those that record no folder, stay. Never asks to
    // unlock the keyring. Needs both stores; failures are logged. start() runs it once, unawaited.
    QCoro::Task<> removeLeftoverCredentials();
    // The user trusts the certificate of the question the sheet shows (the first one): the approval is saved
    // in the profile (or, for a profile that is not saved, in its running instances) and every attempt
    // waiting for the answer gets true. A failure shows under the sheet (certificateApprovals().error()) and
    // leaves the question open. A second confirmation while one is saved does nothing.
    QCoro::Task<> confirmCertificate(CertificateApprovalRequest request);
    // The profile of that identifier as the connection store holds it now, which may be newer than the
    // published profiles(); nullopt when it was deleted or never saved. Throws StartupDataError without the
    // connection store.
    QCoro::Task<std::optional<ConnectionProfile>> storedProfile(UUID id);
    // The user trusts `key`, the host key the server presented to a connection made with `attempted` (the
    // copy taken when that connection started). When the stored profile of that identifier still names the
    // same server, only its trusted host key changes and it is saved as saveProfile() saves it, so an edit
    // stored meanwhile stays; otherwise (deleted meanwhile, or another server now) nothing is stored and only
    // the running instances of the profile get the key, as for certificates. Refreshes either way. Returns
    // the profile to connect with. Throws StartupDataError without saved data, and the failing step's error.
    QCoro::Task<ConnectionProfile> trustHostKey(ConnectionProfile attempted, std::string key);
    // The connection instance takes its profile as stored now, whatever the edit changed: the refresh hands
    // running instances only edits that keep their server, so that downloads keep the server they were
    // queued from, and a window whose own edit corrected the server, or whose connection failed, asks for
    // this. A secret that only the instance's old profile used is removed. Nothing when the profile is no
    // longer stored or the instance has it already. Refreshes after a change. Throws StartupDataError
    // without saved data and the queue's error.
    QCoro::Task<> connectWithSavedProfile(UUID instanceID);

    // --- Queuing downloads (QuillmereModelDownloads.cpp)

    // Queues one download per file or folder of `entries` (links and other entries are left out) into
    // `directory` for the connection instance; `promisedName`, when given, names every download (a drop).
    // Returns, per job, the identifier of the job added or of the existing one it matched. Throws
    // StartupDataError without saved data and the queue's error unchanged, with nothing queued. Entries whose
    // names cannot be file names here are left out, the others queued, and then UnusableNamesError names
    // them.
    QCoro::Task<std::vector<UUID>> enqueue(std::vector<RemoteEntry> entries, UUID instanceID,
                                           std::filesystem::path directory,
                                           std::optional<std::string> promisedName);
    // Asks for a download folder (on `window`, or free-standing for null) and queues the entries there.
    // Returns at once; a failure shows in the error alert.
    void chooseDownload(std::vector<RemoteEntry> entries, UUID instanceID, QWidget* window);
    // Asks where a moved download's folder is now and points the job there: a job with partial data only at
    // a folder holding its staging folder. Then resumes it, or finishes an interrupted removal. Returns at
    // once; a failure shows in the error alert.
    void locateDestination(TransferJob job, QWidget* window);
    // Runs a user's operation: refreshes after success; a failure is logged and shown in the error alert.
    // The operations that succeed while such a refresh runs share the one refresh that follows it, so a
    // burst of them (Clear Finished over many jobs) publishes the queue a few times, not once each.
    QCoro::Task<> perform(std::function<QCoro::Task<>()> operation);

    // --- Promised downloads (QuillmereModelPromises.cpp)

    // A drop target asked for `writer`'s promise at `destination`: runs the writer's delivery as a task in
    // promiseTasks() until it ends. After shutdown() the completion gets UserCancelledError at once.
    void deliverPromisedDownload(std::shared_ptr<FilePromiseWriter> writer, URL destination,
                                 std::shared_ptr<PromiseCompletion> completion);
    // Waits, without a time limit, until the published queue decides how the job ended: the published file's
    // URL, PromiseError::stopped when it needs attention, UserCancelledError when it was paused, removed or
    // went missing, or when `stop` is requested (the job itself is left alone).
    QCoro::Task<URL> awaitPromisedDownload(UUID jobID, std::stop_token stop);
    // Resumes `continuation` at once when the published queue decides the job already, or when `stop` was
    // requested; otherwise keeps it as a waiter under `waiterID` for the refresh to resolve.
    void registerPromiseWaiter(std::shared_ptr<Continuation<URL>> continuation, const UUID& jobID,
                               const UUID& waiterID, const std::stop_token& stop);
    // Removes the waiter and resumes it with `outcome`; nothing when it was resolved already.
    void resolvePromiseWaiter(const UUID& waiterID, const PromiseOutcome& outcome);
    // A logger of another category that writes where the model's own does.
    AppLogger categoryLogger(std::string category) const;

    // --- Shut-down (QuillmereModelShutdown.cpp)

    // Saves the window layout, stops the background tasks, the network monitor and promise deliveries, waits
    // for the coordinator to stop its downloads (partial data stays for the next launch), refuses the open
    // certificate questions, stops synchronisation, logs "Application shutdown complete" and puts the log
    // file on disk. Never throws. Called once.
    QCoro::Task<> shutdown();
    // A published job is queued, transferring, pausing or removing (a download waiting to retry does not
    // count): an update should not relaunch the application now.
    bool hasDownloadsInProgress() const;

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
    // Also when isDeletedProfile() changes.
    void profilesChanged();
    void reconnectionRequested(const quillmere::UUID& instanceID);
    void transfersChanged();
    // Downloads the user just asked for were queued (new jobs, or jobs they matched), and the published
    // transfers hold them: the lists show them.
    void jobsQueued(const std::vector<quillmere::UUID>& jobIDs);
    void activityChanged();
    void syncStatusChanged();
    void syncErrorChanged();
    void errorMessageChanged();
    void keepAwakeChanged();
    void notifyWhenFinishedChanged();
    void playSoundWhenFinishedChanged();
    void finishSoundChanged();
    void notificationStatusChanged();
    void errorPresentersChanged();
    // A connection window claimed or released its instance (windowClaims(), openConnectionWindows()).
    void windowClaimsChanged();
    void didShutDownChanged();
    // A waiter for a promised download was registered or removed (promiseWaiters()).
    void promiseWaitersChanged();

private:
    friend struct QuillmereModelTestAccess;

    static Services checked(Services services);
    // What every keyring item the model stores records; null when the data folder or its identity cannot be
    // read, and then no clean-up of leftovers takes anything.
    std::shared_ptr<const DataFolderIdentity> readDataFolderIdentity() const;
    void readPreferences();
    void openSavedData();
    void readWindowLayoutFile();
    // The saved profile with this identifier, else that of the first instance with its identifier and server.
    std::optional<ConnectionProfile> currentProfile(const ConnectionProfile& asked) const;

    void setProfiles(std::vector<ConnectionProfile> profiles);
    // The live profiles, and the identifiers the store keeps as deleted.
    void publishProfiles(std::vector<ConnectionProfile> profiles, const std::set<UUID>& deleted);
    void setTransfers(TransferQueueSnapshot transfers);
    void setActivity(std::unordered_map<UUID, TransferActivity> activity);
    void setSyncStatus(std::string status);
    void setSyncError(std::optional<std::string> error);
    void setNotificationStatus(NotificationAuthorization status);
    void setDidShutDown();

    // Start-up.
    void startRefreshLoop();
    void startFinishedTransfersListener();
    // A synchronisation of the saved connections and a refresh, not awaited.
    void startBackgroundSync();
    // Runs the operation as a task of its own, not awaited; it ends quietly once the model is gone.
    void startUnawaited(QCoro::Task<> (QuillmereModel::*operation)());
    void handlePathUpdate(bool satisfied);
    // Refresh.
    bool claimPublication(std::int64_t generation);
    QCoro::Task<> applyProfiles(std::vector<ConnectionProfile> changed);
    void publishTransferState(TransferViewState state, std::chrono::nanoseconds asOf);
    // The published job with this identifier (the first one), through an index built once per publication.
    const TransferJob* publishedJob(const UUID& jobID) const;
    // Layout and changes.
    WindowLayout openWindowsLayout() const;
    QCoro::Task<> storeCertificateApproval(const CertificateApprovalRequest& request);
    // Which items a removal of unused secrets takes: any of its candidates (named by this folder's records),
    // or only those this data folder stored (candidates read from the keyring, which every data folder of the
    // user shares).
    enum class CredentialRemoval { any, ownOnly };
    // Removes each of `candidates`, and with `leaving` the secrets that profile's instances hold too, unless
    // a stored profile record or an instance of another profile refers to it; those of `owed`, whose removal
    // the user asked for, unless a connection that is not deleted refers to it. With `leaving` (the user's
    // Delete and Remove), a removal the keyring refuses is recorded as owed, for a later start. Clean-up:
    // every failure is logged and returned, none thrown. Does nothing without the connection store.
    QCoro::Task<std::map<UUID, std::exception_ptr>>
    removeUnusedCredentials(std::set<UUID> candidates, std::optional<UUID> leaving,
                            CredentialRemoval removal = CredentialRemoval::any, std::set<UUID> owed = {});
    static std::vector<TransferJob> downloadJobs(const std::vector<RemoteEntry>& entries,
                                                 const UUID& instanceID, const URL& directory,
                                                 const std::optional<std::string>& promisedName);
    QCoro::Task<> relocate(TransferJob job, std::filesystem::path folder);
    QCoro::Task<bool> reportFailure(QCoro::Task<> work, std::string failureLine);
    static QCoro::Task<> refreshIfAlive(QPointer<QuillmereModel> model);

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
    // Deleted profiles seen in this run, so that one stays deleted after the store lets go of its record.
    std::set<UUID> deletedProfiles_;
    // Never null; replaced whole by each publication, never changed in place.
    std::shared_ptr<const TransferQueueSnapshot> transfers_ =
        std::make_shared<const TransferQueueSnapshot>(TransferQueueSnapshot::empty());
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

    const std::shared_ptr<NetworkMonitor> network_;
    bool starting_ = false;
    TaskHandle refreshTask_;
    TaskHandle finishedTask_;
    TaskHandle networkTask_;

    std::int64_t refreshGeneration_ = 0;
    std::int64_t publishedGeneration_ = 0;
    // The refreshes after user operations (perform()).
    CoalescedRuns operationRefreshes_{[self = QPointer(this)] {
        return refreshIfAlive(self);
    }};
    // The credentials that a save has stored and whose profile it has not stored yet: no clean-up takes
    // them for leftovers meanwhile.
    std::multiset<UUID> pendingCredentials_;
    std::unordered_map<UUID, ConnectionProfile> appliedProfiles_;
    std::optional<std::string> lastProfileError_;
    std::optional<std::string> lastCoordinatorError_;
    // Positions in transfers_->jobs by identifier; built on first use after each publication of the queue.
    mutable std::optional<std::unordered_map<UUID, std::size_t>> jobIndex_;
    std::unordered_map<UUID, PromiseWaiter> promiseWaiters_;
    std::unordered_map<UUID, TaskHandle> promiseTasks_;

    std::unordered_map<UUID, std::int64_t> windowClaims_;
    std::unordered_map<UUID, std::chrono::nanoseconds> retirementDeadlines_;
    std::vector<UUID> errorPresenters_;
    bool hasTakenWindowsToRestore_ = false;
    std::int64_t allTransfersClaims_ = 0;
    // The layout last handed to the writer, until it is written; then savedLayout_ says what the file holds.
    std::optional<WindowLayout> handedLayout_;
    std::shared_ptr<SerialQueue> layoutWriter_;
    const std::shared_ptr<DestinationResolver> destinationResolver_;
    const std::shared_ptr<FolderPicker> folderPicker_;
};

} // namespace quillmere
