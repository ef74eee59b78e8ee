/*
 * Converts stored profiles into cloud records for upload and merges fetched records back into the
 * store's content. Both directions use the same four fields: the profile as JSON, its modification
 * date, its change id and a deletion flag. Uploads read the current content under the change lock,
 * while merge edits just the StoreData its caller passes in, so nothing reaches the file or data_
 * until the caller persists that copy. merge also maintains the pending set, from which later
 * uploads are queued.
 */
#include "QuillmereConnections/ConnectionStore.h"

namespace quillmere {

namespace {

constexpr const char* profileField = "profile";
constexpr const char* modifiedAtField = "modifiedAt";
constexpr const char* changeIDField = "changeID";
constexpr const char* deletedField = "deleted";

[[noreturn]] void corrupt(std::string_view detail) {
    throw JsonDecodingError("connection record: " + std::string(detail));
}

// A flag that is missing or of another type counts as not deleted; an integer or floating-point
// value counts as deleted when it is not zero.
bool deletedFlag(const CloudRecord& record) {
    auto it = record.fields.find(deletedField);
    if (it == record.fields.end()) {
        return false;
    }
    if (const auto* number = std::get_if<std::int64_t>(&it->second)) {
        return *number != 0;
    }
    if (const auto* number = std::get_if<double>(&it->second)) {
        return *number != 0;
    }
    return false;
}

// Which version survives when both sides changed a profile: the later modifiedAt, then the larger changeID.
bool localWins(const ProfileRecord& local, const ProfileRecord& incoming) {
    if (local.modifiedAt != incoming.modifiedAt) {
        return local.modifiedAt > incoming.modifiedAt;
    }
    // With equal dates, a local id "b" beats a fetched "a", and with the ids swapped the fetched
    // one wins, so two devices settle on the same version. Identical versions return false, which
    // takes merge on to its same-version branch.
    return local.changeID != incoming.changeID && incoming.changeID < local.changeID;
}

} // namespace

std::optional<CloudRecord> ConnectionStore::record(const CloudRecordID& recordID) {
    ChangeLock change(changeMutex_);
    return recordLocked(recordID, change);
}

// data_ is read here without the state lock because the caller holds the change lock, and
// replacing data_ takes both.
std::optional<CloudRecord> ConnectionStore::recordLocked(const CloudRecordID& recordID, const ChangeLock&) {
    auto stored = data_.records.find(recordID.recordName);
    if (stored == data_.records.end()) {
        return std::nullopt;
    }
    const ProfileRecord& local = stored->second;
    try {
        CloudRecord record;
        // Starting from the saved system fields makes the upload a change to the version the
        // server last gave us. Without them the record is new and takes its name from the
        // profile's id.
        if (local.serverFields) {
            record = CloudRecord::fromSystemFields(*local.serverFields);
        } else {
            record.recordType = recordType;
            record.recordID = recordID;
        }
        record.fields[profileField] = bytesOf(json::serialize(toJson(local.profile)));
        record.fields[modifiedAtField] = local.modifiedAt;
        record.fields[changeIDField] = local.changeID;
        record.fields[deletedField] = std::int64_t{local.deleted ? 1 : 0};
        return record;
    } catch (const std::exception& error) {
        logger_.error("Preparing CloudKit changes failed", error);
        setSyncError(error.what());
        return std::nullopt;
    }
}

void ConnectionStore::merge(const CloudRecord& record, StoreData& data) const {
    if (record.recordType != recordType || record.recordID.zoneID != connectionsZone) {
        return;
    }
    const auto* profileJSON = record.field<Bytes>(profileField);
    const auto* modifiedAt = record.field<Date>(modifiedAtField);
    const auto* changeID = record.field<std::string>(changeIDField);
    if (profileJSON == nullptr || modifiedAt == nullptr || changeID == nullptr) {
        corrupt("missing or mistyped field");
    }
    // All checks run before data is touched, so a record that throws leaves it unchanged.
    ProfileRecord incoming;
    incoming.profile = connectionProfileFromJson(json::parse(stringOf(*profileJSON)), profileField);
    incoming.profile.validate();
    const std::string key = incoming.profile.id.uuidString();
    if (key != record.recordID.recordName) {
        corrupt("record name differs from the profile's id");
    }
    incoming.modifiedAt = *modifiedAt;
    incoming.changeID = *changeID;
    incoming.deleted = deletedFlag(record);
    incoming.serverFields = record.encodeSystemFields();

    auto local = data.records.find(key);
    if (local == data.records.end()) {
        data.records.emplace(key, std::move(incoming));
        data.pending.erase(key);
        return;
    }
    if (localWins(local->second, incoming)) {
        // Uploaded again over the server's version.
        local->second.serverFields = std::move(incoming.serverFields);
        data.pending.insert(key);
        return;
    }
    const bool sameVersion =
        local->second.modifiedAt == incoming.modifiedAt && local->second.changeID == incoming.changeID;
    if (sameVersion) {
        // A version fetched again (by a verification after the engine's fetch) must not bring back trust that
        // was removed when it first arrived: the local copy already holds what was decided then.
        incoming.profile.trustedHostKey = local->second.profile.trustedHostKey;
        incoming.profile.tlsCertificateApprovals = local->second.profile.tlsCertificateApprovals;
    } else if (!incoming.profile.hasSameServer(local->second.profile)) {
        // Trust granted to another server must not carry over to this one.
        incoming.profile.trustedHostKey.reset();
        incoming.profile.tlsCertificateApprovals.clear();
    }
    local->second = std::move(incoming);
    // The server's version won, so the local edit it replaced must not be uploaded.
    data.pending.erase(key);
}

} // namespace quillmere
