#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/Date.h"
#include "QuillmereCore/DiagnosticError.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quillmere {

// The record zone of a user's private cloud database.
struct CloudZoneID {
    static constexpr const char* defaultOwnerName = "__defaultOwner__";

    std::string zoneName;
    std::string ownerName = defaultOwnerName;

    friend bool operator==(const CloudZoneID&, const CloudZoneID&) = default;
    friend auto operator<=>(const CloudZoneID&, const CloudZoneID&) = default;
};

struct CloudRecordID {
    std::string recordName;
    CloudZoneID zoneID;

    friend bool operator==(const CloudRecordID&, const CloudRecordID&) = default;
    friend auto operator<=>(const CloudRecordID&, const CloudRecordID&) = default;
};

// A field value: bytes, a date, a string or a number.
using CloudValue = std::variant<Bytes, Date, std::string, std::int64_t, double>;

// A cloud record: its type, identifier and fields, plus the system fields the server maintains (the change
// tag tells the server which version of the record a save is based on).
struct CloudRecord {
    std::string recordType;
    CloudRecordID recordID;
    // Absent for a record the server has never returned.
    std::optional<std::string> changeTag;
    std::map<std::string, CloudValue> fields;

    // The system fields alone (type, identifier, change tag) as opaque bytes, from which a record without
    // fields can be made again.
    Bytes encodeSystemFields() const;
    // Throws JsonDecodingError when the bytes are not such an archive.
    static CloudRecord fromSystemFields(const Bytes& archive);

    template <typename T>
    const T* field(const std::string& key) const {
        auto it = fields.find(key);
        return it == fields.end() ? nullptr : std::get_if<T>(&it->second);
    }

    friend bool operator==(const CloudRecord&, const CloudRecord&) = default;
};

// Where a change listing stopped; opaque to everyone but the server.
struct CloudServerChangeToken {
    Bytes value;
    friend bool operator==(const CloudServerChangeToken&, const CloudServerChangeToken&) = default;
};

// The archived form of an optional token, as stored by the connection store. Reading throws
// JsonDecodingError for bytes that are not an archive; an archive without a token reads as nullopt.
Bytes archiveChangeToken(const CloudServerChangeToken& token);
std::optional<CloudServerChangeToken> unarchiveChangeToken(const Bytes& archive);

// A failure reported by the cloud service, with its numeric code.
class CloudError : public std::exception, public DiagnosticError {
public:
    enum Code : int {
        internalError = 1,
        networkFailure = 4,
        notAuthenticated = 9,
        unknownItem = 11,
        serverRecordChanged = 14,
        changeTokenExpired = 21,
        zoneNotFound = 26,
    };

    explicit CloudError(int code, std::optional<CloudRecord> serverRecord = std::nullopt);

    int code() const { return code_; }
    // With serverRecordChanged: the record as the server holds it.
    const std::optional<CloudRecord>& serverRecord() const { return *serverRecord_; }

    const char* what() const noexcept override { return message_.c_str(); }
    std::string diagnosticText() const override;

private:
    int code_;
    std::shared_ptr<const std::optional<CloudRecord>> serverRecord_;
    std::string message_;
};

} // namespace quillmere
