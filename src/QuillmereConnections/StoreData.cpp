/*
 * Converts the connection store to JSON and back. The store-level functions walk the record map
 * and hand each entry to the record-level ones, so a record has the same shape wherever it is
 * written. Optional members are written only when they are set, and a missing key reads back as an
 * empty optional. A required key that is missing or has the wrong type ends the whole read with an
 * exception, so no half-filled store is returned.
 */
#include "QuillmereConnections/StoreData.h"

namespace quillmere {

Json toJson(const ProfileRecord& record) {
    Json object = Json::object();
    object["profile"] = toJson(record.profile);
    object["modifiedAt"] = json::encodeDate(record.modifiedAt);
    object["changeID"] = record.changeID;
    object["deleted"] = record.deleted;
    if (record.serverFields) {
        object["serverFields"] = json::encodeData(*record.serverFields);
    }
    return object;
}

ProfileRecord profileRecordFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    ProfileRecord record;
    record.profile = connectionProfileFromJson(json::required(value, "profile"), "profile");
    record.modifiedAt = json::field(value, "modifiedAt", json::decodeDate);
    record.changeID = json::field(value, "changeID", json::decodeString);
    record.deleted = json::field(value, "deleted", json::decodeBool);
    record.serverFields = json::optionalField(value, "serverFields", json::decodeData);
    return record;
}

Json toJson(const StoreData& data) {
    Json records = Json::object();
    for (const auto& [id, record] : data.records) {
        records[id] = toJson(record);
    }
    Json object = Json::object();
    object["version"] = data.version;
    object["records"] = std::move(records);
    object["pending"] = Json(data.pending);
    if (data.accountID) {
        object["accountID"] = *data.accountID;
    }
    if (data.syncState) {
        object["syncState"] = *data.syncState;
    }
    if (data.verificationToken) {
        object["verificationToken"] = json::encodeData(*data.verificationToken);
    }
    return object;
}

StoreData storeDataFromJson(const Json& value) {
    json::expectObject(value, "connections");
    StoreData data;
    data.version = json::field(value, "version", json::decodeInt64);
    for (const auto& [id, record] : json::expectObject(json::required(value, "records"), "records").items()) {
        data.records.emplace(id, profileRecordFromJson(record, "records"));
    }
    for (const auto& id : json::expectArray(json::required(value, "pending"), "pending")) {
        // An id listed twice ends up once, because the target is a set.
        data.pending.insert(json::decodeString(id, "pending"));
    }
    data.accountID = json::optionalField(value, "accountID", json::decodeString);
    // Taken over without looking inside. SyncEngine judges the content when it is constructed, so
    // a state it cannot read costs a new fetch and does not make the whole store unreadable.
    if (const Json* state = json::member(value, "syncState")) {
        data.syncState = *state;
    }
    data.verificationToken = json::optionalField(value, "verificationToken", json::decodeData);
    return data;
}

} // namespace quillmere
