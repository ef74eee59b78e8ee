#pragma once

#include "QuillmereConnections/StoreData.h"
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
    std::string syncStatus;
    std::optional<std::string> syncError;
};

// The user's saved connection profiles, kept in "connections.json" with the bookkeeping that
// synchronisation needs. Memory never shows a change that is not on disk: every change builds a complete new
// content, writes it atomically and durably, and only then replaces the in-memory copy, so a failed write
// leaves both as they were.
//
// Thread safety: every operation may be called from any thread. Changes run one at a time (a change holds
// the change lock across its file write); queries take only a short state lock, so they never wait for a
// write.
class ConnectionStore {
public:
    static constexpr std::string_view fileName = "connections.json";

    // Writes `contents` to `path` so that a crash leaves the old or the new file. Replaceable in tests.
    using FileWriter = std::function<void(const std::filesystem::path& path, std::string_view contents)>;

    // Opens the store on the connections file (usually `fileIn(dataFolder)`). A missing file is an empty
    // store and is not created; an unreadable file, malformed content, a version other than 1 or an
    // invalid profile (tombstones included) throws, leaving the file alone.
    explicit ConnectionStore(std::filesystem::path url, std::shared_ptr<Clock> clock = SystemClock::shared(),
                             FileWriter writer = {}, AppLogger logger = AppLogger("connections"));
    ConnectionStore(const ConnectionStore&) = delete;
    ConnectionStore& operator=(const ConnectionStore&) = delete;

    static std::filesystem::path fileIn(const std::filesystem::path& dataFolder) {
        return dataFolder / fileName;
    }

    const std::filesystem::path& url() const { return url_; }

    ConnectionsViewState viewState() const;
    // The credential of every stored profile, tombstones included: a keyring item may be deleted only when
    // its identifier is not in this set.
    std::set<UUID> referencedCredentialIDs() const;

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

private:
    using ChangeLock = std::unique_lock<std::mutex>;

    void persistLocked(const StoreData& data, const ChangeLock& change);
    void saveLocked(const ConnectionProfile& profile, const ChangeLock& change);
    Date nextModificationDate(const ProfileRecord* previous) const;

    const std::filesystem::path url_;
    const std::shared_ptr<Clock> clock_;
    const FileWriter writer_;
    const AppLogger logger_;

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
};

} // namespace quillmere
