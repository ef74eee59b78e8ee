/*
 * Keeps connection profiles in memory and in one JSON file, and marks local edits for upload. A
 * save or deletion takes changeMutex_, edits a copy of data_, writes the file, swaps the copy in
 * and then queues uploads. stateMutex_ guards short reads of the shared state; it is taken after
 * the change lock, and that order must hold to avoid a deadlock. Methods that take a ChangeLock
 * rely on the caller holding it.
 */
#include "QuillmereConnections/ConnectionStore.h"

#include "QuillmereCore/ConnectionValidationError.h"
#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/Unicode.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace quillmere {

namespace {

constexpr double minimumModificationStep = 0.001;
// An account's copy of the store is "connections-<SHA-256 of the account, hex>.json" beside the file.
constexpr std::string_view accountDataPrefix = "connections-";
constexpr std::string_view accountDataSuffix = ".json";

bool isAccountDataName(std::string_view name) {
    if (!name.starts_with(accountDataPrefix) || !name.ends_with(accountDataSuffix)) {
        return false;
    }
    // Prefix and suffix cannot overlap, as one ends in "-" and the other starts with ".", so this
    // length cannot go below zero. A full match has 12 + 64 + 5 = 81 characters.
    const std::string_view digest = name.substr(
        accountDataPrefix.size(), name.size() - accountDataPrefix.size() - accountDataSuffix.size());
    return isLowerHexString(digest, 64);
}

void writeDurably(const std::filesystem::path& path, std::string_view contents) {
    writeFileAtomically(path, contents, 0600);
}

// Creates the folder and its missing parents, private to the user.
void createFolder(const std::filesystem::path& folder) {
    if (folder.empty() || std::filesystem::is_directory(folder)) {
        return;
    }
    createFolder(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) == 0) {
        return;
    }
    // EEXIST can mean that the folder has just been created elsewhere, or that a plain file has
    // its name; the check below tells them apart.
    const int error = errno;
    if (error != EEXIST) {
        throwSystemError(error, "create folder");
    }
    if (!std::filesystem::is_directory(folder)) {
        throwSystemError(ENOTDIR, "create folder");
    }
}

StoreData readStoreData(const std::filesystem::path& url) {
    // A crash before a write's rename leaves its temporary copy for good unless the store removes it; the
    // data folder's lock keeps every other writer of these files out.
    removeLeftoverTemporaries(url.parent_path(), [&](std::string_view name) {
        return name == url.filename().string() || isAccountDataName(name);
    });
    std::string contents;
    try {
        contents = readFile(url);
    } catch (const std::system_error& error) {
        // Only a missing file means an empty store. Other failures must go up, or the next save
        // could write over profiles that merely could not be read.
        if (error.code() == std::errc::no_such_file_or_directory) {
            return StoreData{};
        }
        throw;
    }
    StoreData data = storeDataFromJson(json::parse(contents));
    if (data.version != StoreData::currentVersion) {
        throw JsonDecodingError("unsupported connections file version " + std::to_string(data.version));
    }
    for (const auto& [id, record] : data.records) {
        record.profile.validate();
    }
    return data;
}

} // namespace

// Loads the file while constructing, so a failed load leaves no store object. An empty writer
// selects writeDurably; the clock must not be null, because edits dereference it.
ConnectionStore::ConnectionStore(std::filesystem::path url, std::shared_ptr<Clock> clock, FileWriter writer,
                                 AppLogger logger, std::shared_ptr<CloudService> cloud)
    : url_(std::move(url)), clock_(std::move(clock)),
      writer_(writer ? std::move(writer) : FileWriter(writeDurably)), logger_(std::move(logger)),
      cloud_(std::move(cloud)), data_(readStoreData(url_)) {}

ConnectionStore::~ConnectionStore() {
    stopSync();
}

ConnectionsViewState ConnectionStore::viewState() const {
    std::lock_guard lock(stateMutex_);
    ConnectionsViewState state;
    for (const auto& [id, record] : data_.records) {
        if (record.deleted) {
            state.deletedProfileIDs.insert(record.profile.id);
        } else {
            state.profiles.push_back(record.profile);
        }
    }
    // Stable, so profiles whose names compare equal keep the order they were collected in.
    std::stable_sort(state.profiles.begin(), state.profiles.end(),
                     [](const ConnectionProfile& a, const ConnectionProfile& b) {
                         return unicode::localizedStandardCompare(a.name, b.name) < 0;
                     });
    state.syncStatus = status_;
    state.syncError = syncError_;
    return state;
}

// Credentials of deleted records count too. An empty `except` equals no id, so then no record is
// left out.
std::set<UUID> ConnectionStore::referencedCredentialIDs(const std::optional<UUID>& except) const {
    std::lock_guard lock(stateMutex_);
    std::set<UUID> ids;
    for (const auto& [id, record] : data_.records) {
        if (record.profile.id != except) {
            ids.insert(record.profile.credentialID);
        }
    }
    return ids;
}

// Dates an edit later than the one it replaces, even when the clock was set back: with a previous
// date of 100 s and a clock at 99.5 s, the result is 100.001 s.
Date ConnectionStore::nextModificationDate(const ProfileRecord* previous) const {
    const Date now = clock_->now();
    if (previous == nullptr) {
        return now;
    }
    return std::max(now, previous->modifiedAt.addingSeconds(minimumModificationStep));
}

void ConnectionStore::save(const ConnectionProfile& profile) {
    ChangeLock change(changeMutex_);
    saveLocked(profile, change);
}

// The edit is made on a copy, so a failed write leaves data_ as it was. Saving a deleted profile
// brings it back, as its mark is cleared.
void ConnectionStore::saveLocked(const ConnectionProfile& profile, const ChangeLock& change) {
    profile.validate();
    const std::string key = profile.id.uuidString();
    StoreData updated = data_;
    auto existing = updated.records.find(key);
    const ProfileRecord* previous = existing == updated.records.end() ? nullptr : &existing->second;

    ProfileRecord record;
    record.profile = profile;
    record.modifiedAt = nextModificationDate(previous);
    record.changeID = UUID::random().uuidString();
    record.deleted = false;
    // Carried over here because the whole record is replaced below; previous points into updated,
    // so it must be read before that.
    record.serverFields = previous != nullptr ? previous->serverFields : std::nullopt;
    updated.records.insert_or_assign(key, std::move(record));
    updated.pending.insert(key);

    persistLocked(updated, change);
    logger_.info("Saved connection " + profile.logDescription());
    queueUploadsLocked(change);
}

// Starts from the stored profile, not the passed one, so other edits saved meanwhile survive. The
// lock is held from lookup to save, so no deletion or change of server can slip in between.
std::optional<ConnectionProfile> ConnectionStore::saveCertificateApproval(const TLSCertificate& certificate,
                                                                          const ConnectionProfile& profile) {
    ChangeLock change(changeMutex_);
    auto existing = data_.records.find(profile.id.uuidString());
    if (existing == data_.records.end() || existing->second.deleted) {
        return std::nullopt;
    }
    ConnectionProfile stored = existing->second.profile;
    if (!stored.hasSameServer(profile)) {
        throw ConnectionValidationError(ConnectionValidationError::Case::invalidHost);
    }
    stored.approveCertificate(certificate.der(), clock_->now());
    saveLocked(stored, change);
    return stored;
}

// Marks the record as deleted instead of erasing it, and adds its key to pending like any other
// edit. Repeating the deletion changes nothing, so the first date stays.
void ConnectionStore::deleteProfile(const UUID& id) {
    ChangeLock change(changeMutex_);
    const std::string key = id.uuidString();
    auto existing = data_.records.find(key);
    if (existing == data_.records.end() || existing->second.deleted) {
        return;
    }
    StoreData updated = data_;
    ProfileRecord& record = updated.records.at(key);
    record.deleted = true;
    // existing points into data_, not the copy, and must not be used once persistLocked() has
    // replaced data_.
    record.modifiedAt = nextModificationDate(&existing->second);
    record.changeID = UUID::random().uuidString();
    updated.pending.insert(key);

    logger_.notice("Deleting saved profile=" + key);
    persistLocked(updated, change);
    queueUploadsLocked(change);
}

void ConnectionStore::persist(const StoreData& data) {
    ChangeLock change(changeMutex_);
    persistLocked(data, change);
}

// Writes first and replaces data_ after, so a writer that throws leaves memory unchanged and the
// callers queue nothing. stateMutex_ is not held during the write, so readers do not wait for the
// disk.
void ConnectionStore::persistLocked(const StoreData& data, const ChangeLock&) {
    createFolder(url_.parent_path());
    const std::string contents = json::serialize(toJson(data));
    writer_(url_, contents);
    std::lock_guard lock(stateMutex_);
    data_ = data;
}

// The name must keep matching isAccountDataName(), or leftover temporary copies of these files are
// no longer recognised at the next load.
std::filesystem::path ConnectionStore::accountDataURL(std::string_view accountID) const {
    return url_.parent_path() /
           (std::string(accountDataPrefix) + hexString(sha256(accountID)) + std::string(accountDataSuffix));
}

StoreData ConnectionStore::data() const {
    std::lock_guard lock(stateMutex_);
    return data_;
}

std::string ConnectionStore::status() const {
    std::lock_guard lock(stateMutex_);
    return status_;
}

std::optional<std::string> ConnectionStore::syncError() const {
    std::lock_guard lock(stateMutex_);
    return syncError_;
}

bool ConnectionStore::persistenceFailed() const {
    std::lock_guard lock(stateMutex_);
    return persistenceFailed_;
}

// The returned pointer keeps the engine alive for the caller even if the store lets go of it
// meanwhile.
std::shared_ptr<SyncEngine> ConnectionStore::engine() const {
    std::lock_guard lock(stateMutex_);
    return engine_;
}

void ConnectionStore::setStatus(std::string_view status) {
    std::lock_guard lock(stateMutex_);
    status_ = std::string(status);
}

void ConnectionStore::setSyncError(std::optional<std::string> error) {
    std::lock_guard lock(stateMutex_);
    syncError_ = std::move(error);
}

} // namespace quillmere
