#pragma once

#include "QuillmereConnections/CloudTypes.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quillmere {

// The private database of the signed-in cloud account. Every call may block on the network and throws
// CloudError for a failure of the whole request, CancellationError when `stop` is requested.
class CloudDatabase {
public:
    virtual ~CloudDatabase() = default;

    struct RecordSaveResult {
        CloudRecordID recordID;
        // The record as saved (with its new change tag), or why this one record was not saved.
        std::variant<CloudRecord, CloudError> result;
    };

    struct DatabaseChanges {
        std::vector<CloudZoneID> modifiedZones;
        std::vector<CloudZoneID> deletedZones;
        CloudServerChangeToken changeToken;
        bool moreComing = false;
    };

    struct RecordZoneChanges {
        std::vector<std::pair<CloudRecordID, std::variant<CloudRecord, CloudError>>> modificationResults;
        std::vector<CloudRecordID> deletions;
        CloudServerChangeToken changeToken;
        bool moreComing = false;
    };

    virtual void saveZone(const CloudZoneID& zoneID, std::stop_token stop = {}) = 0;
    // Saves each record only when the server still holds the version its change tag names.
    virtual std::vector<RecordSaveResult> saveRecords(const std::vector<CloudRecord>& records,
                                                      std::stop_token stop = {}) = 0;
    // Zones changed or deleted since `since` (all zones without a token).
    virtual DatabaseChanges databaseChanges(const std::optional<CloudServerChangeToken>& since,
                                            std::stop_token stop = {}) = 0;
    // Records changed or deleted in the zone since `since` (the whole zone without a token).
    virtual RecordZoneChanges recordZoneChanges(const CloudZoneID& zoneID,
                                                const std::optional<CloudServerChangeToken>& since,
                                                std::stop_token stop = {}) = 0;
};

// The cloud service of this computer: which account is signed in, and that account's private database.
class CloudService {
public:
    virtual ~CloudService() = default;
    // The record name of the signed-in user, or nullopt when no account is signed in.
    virtual std::optional<std::string> currentUserRecordName(std::stop_token stop = {}) = 0;
    // The private database of whichever account is signed in when a call is made.
    virtual std::shared_ptr<CloudDatabase> privateDatabase() = 0;
};

} // namespace quillmere
