#pragma once

#include "QuillmereConnections/CloudDatabase.h"
#include "QuillmereConnections/StoreData.h"
#include "QuillmereConnections/SyncEngine.h"
#include "QuillmereConnections/SyncStatusText.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/TLSCertificate.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereLogging/AppLogger.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// What the connection list shows.
struct ConnectionsViewState {
    std::vector<ConnectionProfile> profiles; // live profiles, in the order a person expects names
    // The profiles the user deleted whose records the store still keeps (until the cloud has removed them).
    std::set<UUID> deletedProfileIDs;
    std::string syncStatus;
    std::optional<std::string> syncError;
};

// The user's saved connection profiles, kept in "connections.json" with the bookkeeping that
// synchronisation needs. Memory never shows a change that is not on disk: every change builds a complete new
// content, writes it atomically and durably, and only then replaces the in-memory copy, so a failed write
// leaves both as they were.
//
// With a cloud service the store also synchronises the profiles with the user's private cloud database
// through a SyncEngine, whose delegate it is: local changes are queued for upload, fetched records are merged
// (the later modifiedAt wins, then the larger changeID), an account change swaps in that account's profiles.
// When a synchronisation result cannot be written, synchronisation stops until the next start and the saved
// state stays as it was. Without a cloud service (the shipped build) sync reports itself unavailable.
//
// Thread safety: every operation may be called from any thread. Changes run one at a time (a change holds
// the change lock across its file write); queries take only a short state lock, so they never wait for a
// write. No lock is held while the engine fetches or sends or while the zone is queried.
class ConnectionStore final : public SyncEngineDelegate {
public:
    static inline const CloudZoneID connectionsZone{"QuillmoreConnections", CloudZoneID::defaultOwnerName};
    static constexpr const char* recordType = "ConnectionProfile";

    static constexpr std::string_view fileName = "connections.json";

    // Writes `contents` to `path` so that a crash leaves the old or the new file. Replaceable in tests.
    using FileWriter = std::function<void(const std::filesystem::path& path, std::string_view contents)>;

    // Opens the store on the connections file (usually `fileIn(dataFolder)`). A missing file is an empty
    // store and is not created; an unreadable file, malformed content, a version other than 1 or an
    // invalid profile (tombstones included) throws, leaving the file alone.
    // `cloud` null: this build has no cloud service.
    explicit ConnectionStore(std::filesystem::path url, std::shared_ptr<Clock> clock = SystemClock::shared(),
                             FileWriter writer = {}, AppLogger logger = AppLogger("connections"),
                             std::shared_ptr<CloudService> cloud = nullptr);
    ~ConnectionStore() override;
    ConnectionStore(const ConnectionStore&) = delete;
    ConnectionStore& operator=(const ConnectionStore&) = delete;

    static std::filesystem::path fileIn(const std::filesystem::path& dataFolder) {
        return dataFolder / fileName;
    }

    const std::filesystem::path& url() const { return url_; }

    ConnectionsViewState viewState() const;
    // The credential of every stored profile, tombstones included (a deleted profile keeps the secret that
    // its deletion kept), but those of the profile `except`: a keyring item may be deleted only when its
    // identifier is not in this set.
    std::set<UUID> referencedCredentialIDs(const std::optional<UUID>& except = std::nullopt) const;

    // Validates and stores the profile (reviving a tombstone) and marks it pending. Throws
    // ConnectionValidationError before anything changes, or the write's error with nothing changed.
    void save(const ConnectionProfile& profile);
    // Adds the approval to the profile as stored, not to the caller's copy, and saves it. Nothing when the
    // profile is missing or deleted; ConnectionValidationError invalidHost when the stored profile no longer
    // names the same server as `profile`.
    std::optional<ConnectionProfile> saveCertificateApproval(const TLSCertificate& certificate,
                                                             const ConnectionProfile& profile);
    // Turns the record into a tombstone. A missing id or a tombstone is no error and writes nothing.
    void deleteProfile(const UUID& id);

    // The one writing operation: writes `data` to the file, then makes it the store's content.
    void persist(const StoreData& data);

    // Where the copy of an account's profiles is kept when that account signs out or is replaced.
    std::filesystem::path accountDataURL(std::string_view accountID) const;

    StoreData data() const;
    std::string status() const;
    std::optional<std::string> syncError() const;
    bool persistenceFailed() const;
    std::shared_ptr<SyncEngine> engine() const;
    // Whether a cloud service was handed in; without one there is nothing to synchronise with.
    bool hasCloudService() const { return cloud_ != nullptr; }

    // Synchronisation. startSync creates the engine once (with `enabled`); syncNow fetches, sends and
    // verifies the zone, reporting the outcome in status and syncError (never throws); stopSync ends the
    // engine's work and waits for it.
    void startSync(bool enabled);
    void syncNow(std::stop_token stop = {});
    void stopSync();

    void handleEvent(const SyncEvent& event, SyncEngine& engine) override;
    std::optional<RecordZoneChangeBatch> nextRecordZoneChangeBatch(const SendChangesContext& context,
                                                                   SyncEngine& engine) override;

    // The cloud record for an upload of the stored record, or nothing (see syncError) when it cannot be made.
    std::optional<CloudRecord> record(const CloudRecordID& recordID);
    // Merges a fetched record into `data`. Records of another type or zone are skipped; a malformed one
    // throws.
    void merge(const CloudRecord& record, StoreData& data) const;
    // Reads the zone's changes since the last verification directly from the database and merges them.
    void verifyZoneChanges(const std::shared_ptr<SyncEngine>& engine, std::stop_token stop = {});

private:
    using ChangeLock = std::unique_lock<std::mutex>;

    void persistLocked(const StoreData& data, const ChangeLock& change);
    void saveLocked(const ConnectionProfile& profile, const ChangeLock& change);
    Date nextModificationDate(const ProfileRecord* previous) const;

    void setStatus(std::string_view status);
    void setSyncError(std::optional<std::string> error);
    void queueUploadsLocked(const ChangeLock& change);
    std::optional<CloudRecord> recordLocked(const CloudRecordID& recordID, const ChangeLock& change);
    void handleEventLocked(const SyncEvent& event, SyncEngine& engine, const ChangeLock& change);
    void resetZoneLocked(SyncEngine& engine, const ChangeLock& change);
    void applySentRecordsLocked(const syncEvent::SentRecordZoneChanges& event, SyncEngine& engine,
                                const ChangeLock& change);
    void switchAccountLocked(const std::optional<std::string>& accountID, const ChangeLock& change);
    void failureStopLocked(const std::exception& error, SyncEngine& engine, const ChangeLock& change);
    void updateStatusAfterSync();

    const std::filesystem::path url_;
    const std::shared_ptr<Clock> clock_;
    const FileWriter writer_;
    const AppLogger logger_;
    const std::shared_ptr<CloudService> cloud_;

    // Held for the whole of a change, file write included.
    std::mutex changeMutex_;
    // Guards the fields below. `data_` is replaced only with both locks held, so a holder of either may read
    // it.
    mutable std::mutex stateMutex_;
    StoreData data_;
    std::string status_{syncStatusText::savedLocally};
    std::optional<std::string> syncError_;
    bool persistenceFailed_ = false;
    bool syncingManually_ = false;
    // Set and cleared with the change lock held; the pointer is copied out before the engine is called.
    std::shared_ptr<SyncEngine> engine_;
};

} // namespace quillmere
