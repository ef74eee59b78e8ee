#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/Date.h"
#include "QuillmereCore/Json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace quillmere {

// One saved profile with what synchronisation needs to know about it.
struct ProfileRecord {
    ConnectionProfile profile;
    // When this version was made; every local change moves it forward by at least a millisecond.
    Date modifiedAt;
    // A fresh UUID string for every local change: names the version.
    std::string changeID;
    // A tombstone: the user deleted the profile, and the record stays until the cloud has removed it.
    bool deleted = false;
    // The cloud's system fields of the record as the server last returned them, archived; absent before the
    // first upload and after the server's zone was reset.
    std::optional<Bytes> serverFields;

    friend bool operator==(const ProfileRecord&, const ProfileRecord&) = default;
};

// The whole content of a connections file (and of a per-account copy).
struct StoreData {
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    // Every known profile by its id's upper-case string, tombstones included.
    std::map<std::string, ProfileRecord> records;
    // Profiles whose latest local state the cloud has not confirmed yet.
    std::set<std::string> pending;
    // The cloud account these profiles belong to, once one is known.
    std::optional<std::string> accountID;
    // The sync engine's saved state, kept and handed back unchanged.
    std::optional<Json> syncState;
    // The archived change token of the last completed zone verification.
    std::optional<Bytes> verificationToken;

    friend bool operator==(const StoreData&, const StoreData&) = default;
};

Json toJson(const ProfileRecord& record);
ProfileRecord profileRecordFromJson(const Json& value, std::string_view context = "");
Json toJson(const StoreData& data);
// Strict about the listed keys and their types, ignores unknown keys. Does not check the version.
// Throws JsonDecodingError.
StoreData storeDataFromJson(const Json& value);

} // namespace quillmere
