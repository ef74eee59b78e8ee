/*
 * Builds the application model, opens its saved data and holds the setters of its observed state.
 * Construction checks the services, creates the helpers in member order, reads the preferences and
 * then opens the stores; a failure to open them becomes the startup error's text instead of an
 * exception. The setters signal only a value that differs. Those of the preferences also write the
 * user default, and some post further work to the main thread so that it runs after the setter has
 * returned.
 */
#include "QuillmereUI/AppModel/QuillmereModel.h"

#include "QuillmereLogging/ApplicationDataDirectory.h"
#include "QuillmereTransfers/TransferEngine.h"
#include "QuillmereUI/Toolkit/Formatters.h"
#include "QuillmereUI/Toolkit/Observable.h"

#include <QPointer>
#include <stdexcept>

namespace quillmere {

namespace {

std::string key(std::string_view name) {
    return std::string(name);
}

std::string boolText(bool value) {
    return value ? "true" : "false";
}

} // namespace

// Runs while services_ is being initialised, before anything uses the services: the credential
// store is handed the keychain, and readPreferences() dereferences the defaults without a test.
QuillmereModel::Services QuillmereModel::checked(Services services) {
    if (!services.keychain) {
        throw std::invalid_argument("QuillmereModel needs a keychain backend");
    }
    if (!services.defaults) {
        throw std::invalid_argument("QuillmereModel needs user defaults");
    }
    return services;
}

// Initialisers run in the order the header declares the members. services_ and logger_ must stay
// first, since readDataFolderIdentity() uses both while credentials_ is built, and clock_ must
// come before logging_ and publishedAsOf_.
QuillmereModel::QuillmereModel(Services services, QObject* parent)
    : QObject(parent), services_(checked(std::move(services))),
      logger_("app", services_.logWriter, services_.logSink),
      clock_(services_.clock ? services_.clock : SystemClock::shared()),
      sleeper_(services_.sleeper ? services_.sleeper : Sleeper::system()),
      certificateApprovals_(std::make_unique<CertificateApprovalModel>()),
      logging_(std::make_unique<LoggingModel>(
          LoggingModel::Services{services_.logWriter ? services_.logWriter : FileLogWriter::shared(),
                                 clock_,
                                 {},
                                 services_.logSink})),
      credentials_(std::make_shared<KeychainCredentialStore>(
          std::string(KeychainCredentialStore::defaultService), services_.keychain,
          AppLogger("credentials", services_.logWriter, services_.logSink), readDataFolderIdentity())),
      anchor_(std::make_shared<MainAnchor<QuillmereModel>>(this)), publishedAsOf_(clock_->continuousNow()),
      network_(services_.network ? services_.network : NetworkMonitor::system(logger_)),
      destinationResolver_(services_.destinationResolver ? services_.destinationResolver
                                                         : DestinationResolver::folderPath()),
      folderPicker_(services_.folderPicker) {
    logger_.info("Starting model; " + appEnvironmentLine().toStdString());
    readPreferences();
    openSavedData();
}

// A model that was never shut down (tests, a failed launch) still ends its loops: they hold it weakly and
// would otherwise wait for it forever.
QuillmereModel::~QuillmereModel() {
    refreshTask_.cancel();
    finishedTask_.cancel();
    networkTask_.cancel();
    // The monitor may be shared with whoever supplied it and so outlive the model; cancelling ends
    // its calls to the handler.
    network_->cancel();
}

// Called during construction, before any store is open, so no failure may escape from here. Null
// lets the credential store be built without an identity.
std::shared_ptr<const DataFolderIdentity> QuillmereModel::readDataFolderIdentity() const {
    std::filesystem::path folder = services_.dataDirectory;
    if (folder.empty()) {
        try {
            folder = ApplicationDataDirectory::shared().url();
        } catch (const std::exception&) {
            return nullptr; // openSavedData() reports it
        }
    }
    try {
        return DataFolderIdentity::read(folder);
    } catch (const std::exception& error) {
        logger_.error("Reading the data folder's identity failed", error);
        return nullptr;
    }
}

// Assigns the members directly: the setters would write the defaults back, ask for notification
// permission or play the sound. A preference never stored counts as on, so a first run has all
// three switches on and the default sound.
void QuillmereModel::readPreferences() {
    const UserDefaults& defaults = *services_.defaults;
    keepAwake_ = defaults.boolValue(key(keepAwakeKey)).value_or(true);
    notifyWhenFinished_ = defaults.boolValue(key(notifyWhenFinishedKey)).value_or(true);
    playSoundWhenFinished_ = defaults.boolValue(key(playSoundWhenFinishedKey)).value_or(true);
    finishSound_ =
        AlertSound{defaults.stringValue(key(finishSoundKey)).value_or(AlertSound::defaultSound().name)};
}

// The only time the main thread waits on the disk: before the event loop runs, the stores must be open for
// the first window to show anything.
void QuillmereModel::openSavedData() {
    std::filesystem::path folder;
    try {
        // The folder is chosen by the same rule as in readDataFolderIdentity(), so the identity
        // and the stores belong to one folder.
        folder = services_.dataDirectory.empty() ? ApplicationDataDirectory::shared().url()
                                                 : services_.dataDirectory;
        // Opened before the queue, so a queue that fails to open leaves connections_ set and
        // coordinator_ null.
        connections_ = std::make_shared<ConnectionStore>(
            ConnectionStore::fileIn(folder), clock_, services_.connectionFileWriter,
            AppLogger("connections", services_.logWriter, services_.logSink), services_.cloud);
        TransferEngineSettings engine;
        engine.store = services_.queueStore
                           ? services_.queueStore
                           : std::make_shared<JSONTransferQueueStore>(folder / "transfers.json");
        engine.clock = clock_;
        engine.destinationResolver = destinationResolver_;
        engine.keepAwake = services_.keepAwake;
        engine.logWriter = services_.logWriter;
        engine.systemLog = services_.logSink;
        engine.worker = services_.worker;
        // An injected worker takes the place of the downloads over the connector, so a connector
        // is asked for only without one.
        if (!engine.worker) {
            engine.connect = connector();
        }
        coordinator_ = TransferEngine::assemble(std::move(engine)).coordinator;
    } catch (const std::exception& error) {
        logger_.error("Opening saved connection/queue data failed", error);
        startupError_ = std::string(startupErrorText) + "\n\n" + error.what();
        return;
    }

    // Reached only when both stores are open; after a failure windowSessions_ stays empty and no
    // layout is read. It must be filled before readWindowLayoutFile(), which dereferences it.
    windowSessions_.emplace(WindowSessionStore::fileIn(folder));
    readWindowLayoutFile();
}

void QuillmereModel::readWindowLayoutFile() {
    layoutToRestore_ = readWindowLayout(windowSessions_->url());
    // savedLayout_ stands for what the file holds, which at this point is the layout just read.
    savedLayout_ = layoutToRestore_;
    for (const WindowSession& session : layoutToRestore_.connections) {
        if (session.path) {
            // The first path wins: if two sessions of one instance name /a and then /b, /a stays.
            // A session without a path adds no entry.
            browserPaths_.try_emplace(session.instanceID, *session.path);
        }
    }
    logger_.info("Windows to restore: connections=" + std::to_string(layoutToRestore_.connections.size()) +
                 " allTransfers=" + boolText(layoutToRestore_.allTransfers));
}

void QuillmereModel::setSettingsTab(SettingsTab tab) {
    if (assignIfChanged(settingsTab_, tab)) {
        Q_EMIT settingsTabChanged();
    }
}

void QuillmereModel::setErrorMessage(std::optional<std::string> message) {
    if (assignIfChanged(errorMessage_, std::move(message))) {
        Q_EMIT errorMessageChanged();
    }
}

void QuillmereModel::setKeepAwake(bool keepAwake) {
    const bool changed = assignIfChanged(keepAwake_, keepAwake);
    services_.defaults->set(key(keepAwakeKey), keepAwake);
    if (changed) {
        Q_EMIT keepAwakeChanged();
    }
    // The task reads the value when it runs, so of quick changes each hands over the value current then.
    postToMain([self = QPointer(this)] {
        // The model may be gone by the time the task runs, and after a failed start there is no
        // coordinator to tell.
        if (self && self->coordinator_) {
            self->coordinator_->setKeepAwake(self->keepAwake_);
        }
    });
}

void QuillmereModel::setNotifyWhenFinished(bool notify) {
    const bool changed = assignIfChanged(notifyWhenFinished_, notify);
    services_.defaults->set(key(notifyWhenFinishedKey), notify);
    if (changed) {
        Q_EMIT notifyWhenFinishedChanged();
    }
    // Only turning the preference on needs permission. Assigning true again asks again, since
    // `changed` plays no part here.
    if (!notify || !services_.alerts) {
        return;
    }
    postToMain([self = QPointer(this), alerts = services_.alerts] {
        // The model and the alerts are passed as parameters, not captured: a coroutine's frame
        // keeps its parameters, whereas captures would go with the lambda object. The alerts are
        // held by a shared pointer because the request may outlast the model.
        TaskHandle::start(
            [](std::stop_token, QPointer<QuillmereModel> model,
               std::shared_ptr<TransferAlerts> alerts) -> QCoro::Task<> {
                const NotificationAuthorization status = co_await alerts->requestAuthorization();
                // The model can be destroyed while the request is pending; the status is then
                // dropped.
                if (model) {
                    model->setNotificationStatus(status);
                }
            },
            self, alerts);
    });
}

void QuillmereModel::setPlaySoundWhenFinished(bool play) {
    const bool changed = assignIfChanged(playSoundWhenFinished_, play);
    services_.defaults->set(key(playSoundWhenFinishedKey), play);
    if (changed) {
        Q_EMIT playSoundWhenFinishedChanged();
    }
}

void QuillmereModel::setFinishSound(AlertSound sound) {
    const bool changed = assignIfChanged(finishSound_, std::move(sound));
    // Reads the member, because `sound` may have been moved from.
    services_.defaults->set(key(finishSoundKey), finishSound_.name);
    // Choosing the same sound again is stored but neither signalled nor played.
    if (!changed) {
        return;
    }
    Q_EMIT finishSoundChanged();
    // Choosing a sound lets the user hear it.
    if (services_.alerts) {
        services_.alerts->play(finishSound_);
    }
}

void QuillmereModel::setProfiles(std::vector<ConnectionProfile> profiles) {
    if (assignIfChanged(profiles_, std::move(profiles))) {
        Q_EMIT profilesChanged();
    }
}

// Deletions add up over the run and only a live profile takes one back. With A known as deleted, a
// store reporting B deleted and A live leaves just B in the set.
void QuillmereModel::publishProfiles(std::vector<ConnectionProfile> profiles, const std::set<UUID>& deleted) {
    std::set<UUID> stillDeleted = deletedProfiles_;
    stillDeleted.insert(deleted.begin(), deleted.end());
    // A profile that came back (from another computer) is no longer deleted.
    for (const ConnectionProfile& profile : profiles) {
        stillDeleted.erase(profile.id);
    }
    const bool deletionsChanged = assignIfChanged(deletedProfiles_, std::move(stillDeleted));
    // The profile assignment stands on the left of || so that it runs even when the deletions
    // changed. Both values are in place before the one signal, so a slot never sees new profiles
    // beside old deletions.
    if (assignIfChanged(profiles_, std::move(profiles)) || deletionsChanged) {
        Q_EMIT profilesChanged();
    }
}

void QuillmereModel::setTransfers(TransferQueueSnapshot transfers) {
    // Compares contents, not pointers: an equal snapshot keeps the shared object, its index and
    // the views as they are.
    if (*transfers_ == transfers) {
        return;
    }
    transfers_ = std::make_shared<const TransferQueueSnapshot>(std::move(transfers));
    // The index holds positions in the previous job list. It must go before the signal, as a slot
    // may look up a job at once.
    jobIndex_.reset();
    Q_EMIT transfersChanged();
}

void QuillmereModel::setActivity(std::unordered_map<UUID, TransferActivity> activity) {
    if (assignIfChanged(activity_, std::move(activity))) {
        Q_EMIT activityChanged();
    }
}

void QuillmereModel::setSyncStatus(std::string status) {
    if (assignIfChanged(syncStatus_, std::move(status))) {
        Q_EMIT syncStatusChanged();
    }
}

void QuillmereModel::setSyncError(std::optional<std::string> error) {
    if (assignIfChanged(syncError_, std::move(error))) {
        Q_EMIT syncErrorChanged();
    }
}

void QuillmereModel::setNotificationStatus(NotificationAuthorization status) {
    if (assignIfChanged(notificationStatus_, status)) {
        Q_EMIT notificationStatusChanged();
    }
}

// The flag can only turn on, so the signal comes at most once in the model's life.
void QuillmereModel::setDidShutDown() {
    if (assignIfChanged(didShutDown_, true)) {
        Q_EMIT didShutDownChanged();
    }
}

} // namespace quillmere
