/*
 * Converts cloud bookkeeping data to and from JSON bytes, so that a record's identity and change
 * tag, or the point a change listing reached, can be stored and picked up later. It also words the
 * errors of the cloud service. Each encoder has a decoder that reads the same keys, so the two
 * must change together.
 */
#include "QuillmereConnections/CloudTypes.h"

#include "QuillmereCore/Json.h"

namespace quillmere {

namespace {

// Takes a plain int, so a code without a case of its own, such as internalError, gets the general
// text.
std::string messageFor(int code) {
    switch (code) {
    case CloudError::networkFailure:
        return "The network connection to iCloud failed.";
    case CloudError::notAuthenticated:
        return "No iCloud account is signed in.";
    case CloudError::unknownItem:
        return "The record does not exist on the server.";
    case CloudError::serverRecordChanged:
        return "The record was changed on the server.";
    case CloudError::changeTokenExpired:
        return "The change token has expired.";
    case CloudError::zoneNotFound:
        return "The record zone does not exist on the server.";
    default:
        return "iCloud reported an error.";
    }
}

} // namespace

Bytes CloudRecord::encodeSystemFields() const {
    Json archive = Json::object();
    archive["recordType"] = recordType;
    archive["recordName"] = recordID.recordName;
    archive["zoneName"] = recordID.zoneID.zoneName;
    archive["ownerName"] = recordID.zoneID.ownerName;
    // Left out when absent, which fromSystemFields() reads back as no tag.
    if (changeTag) {
        archive["changeTag"] = *changeTag;
    }
    return bytesOf(json::serialize(archive));
}

// The result has an empty fields map; the change tag is the one key that may be missing.
CloudRecord CloudRecord::fromSystemFields(const Bytes& archive) {
    const Json value = json::parse(stringOf(archive));
    json::expectObject(value, "system fields");
    CloudRecord record;
    record.recordType = json::field(value, "recordType", json::decodeString);
    record.recordID.recordName = json::field(value, "recordName", json::decodeString);
    record.recordID.zoneID.zoneName = json::field(value, "zoneName", json::decodeString);
    record.recordID.zoneID.ownerName = json::field(value, "ownerName", json::decodeString);
    record.changeTag = json::optionalField(value, "changeTag", json::decodeString);
    return record;
}

Bytes archiveChangeToken(const CloudServerChangeToken& token) {
    Json archive = Json::object();
    archive["serverChangeToken"] = json::encodeData(token.value);
    return bytesOf(json::serialize(archive));
}

// An object without the token gives none, while JSON of another kind is refused by expectObject.
std::optional<CloudServerChangeToken> unarchiveChangeToken(const Bytes& archive) {
    const Json value = json::parse(stringOf(archive));
    auto token =
        json::optionalField(json::expectObject(value, "change token"), "serverChangeToken", json::decodeData);
    if (!token) {
        return std::nullopt;
    }
    return CloudServerChangeToken{std::move(*token)};
}

// The optional is allocated even when it holds no record, because serverRecord() dereferences the
// pointer. Copies of the error share it instead of copying the record.
CloudError::CloudError(int code, std::optional<CloudRecord> serverRecord)
    : code_(code), serverRecord_(std::make_shared<const std::optional<CloudRecord>>(std::move(serverRecord))),
      message_(messageFor(code)) {}

std::string CloudError::diagnosticText() const {
    return "CloudError code=" + std::to_string(code_);
}

} // namespace quillmere
