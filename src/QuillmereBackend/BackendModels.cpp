/*
 * Converts the service's answers and the stored account to and from JSON. Each fromJson first
 * insists on an object and then reads its fields under the same keys that toJson writes, so a
 * value survives the round trip. BackendClient::perform calls fromJson, and whatever it throws
 * there becomes invalidResponse.
 */
#include "QuillmereBackend/BackendModels.h"

namespace quillmere {

using json::decodeString;
using json::field;

Json AccountSummary::toJson() const {
    return Json{{"accountID", accountID}, {"email", email}, {"name", name}};
}

AccountSummary AccountSummary::fromJson(const Json& json) {
    json::expectObject(json, "AccountSummary");
    // Values are matched by position, not by name. All are strings, so swapping two would still
    // compile and silently mix up the fields.
    return {field(json, "accountID", decodeString), field(json, "email", decodeString),
            field(json, "name", decodeString)};
}

// The result contains the account's token in plain text, so it must not be logged.
Json StoredAccount::toJson() const {
    return Json{{"accountID", accountID},
                {"token", token},
                {"appleUserID", appleUserID},
                {"email", email},
                {"name", name}};
}

StoredAccount StoredAccount::fromJson(const Json& json) {
    json::expectObject(json, "StoredAccount");
    return {field(json, "accountID", decodeString), field(json, "token", decodeString),
            field(json, "appleUserID", decodeString), field(json, "email", decodeString),
            field(json, "name", decodeString)};
}

Json DiagnosticReceipt::toJson() const {
    return Json{{"id", id}, {"reference", reference}, {"receivedAt", receivedAt}};
}

DiagnosticReceipt DiagnosticReceipt::fromJson(const Json& json) {
    json::expectObject(json, "DiagnosticReceipt");
    // The time stays the text the service sent; it is not checked as a date.
    return {field(json, "id", decodeString), field(json, "reference", decodeString),
            field(json, "receivedAt", decodeString)};
}

Json AppleWebSignInResult::toJson() const {
    return Json{{"account", account.toJson()}, {"appleUserID", appleUserID}};
}

AppleWebSignInResult AppleWebSignInResult::fromJson(const Json& json) {
    json::expectObject(json, "AppleWebSignInResult");
    // The nested account goes through its own object and field checks.
    return {AccountSummary::fromJson(json::required(json, "account")),
            field(json, "appleUserID", decodeString)};
}

} // namespace quillmere
