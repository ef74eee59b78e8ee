#pragma once

#include "QuillmereCore/Json.h"

#include <string>

namespace quillmere {

// The values the service client exchanges. Each is a JSON object whose keys are the member names; every
// key is required when decoding (missing or null fails), keys a value does not know are ignored.

// The account as the service reports it.
struct AccountSummary {
    std::string accountID;
    std::string email;
    std::string name;

    Json toJson() const;
    static AccountSummary fromJson(const Json& json);
    friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};

// The signed-in account kept on this computer, with the session token sent as the bearer token.
struct StoredAccount {
    std::string accountID;
    std::string token;
    std::string appleUserID;
    std::string email;
    std::string name;

    bool hasToken() const { return !token.empty(); }

    Json toJson() const;
    static StoredAccount fromJson(const Json& json);
    friend bool operator==(const StoredAccount&, const StoredAccount&) = default;
};

// The service's receipt for an uploaded diagnostic archive. `receivedAt` is the service's own text.
struct DiagnosticReceipt {
    std::string id;
    std::string reference;
    std::string receivedAt;

    Json toJson() const;
    static DiagnosticReceipt fromJson(const Json& json);
    friend bool operator==(const DiagnosticReceipt&, const DiagnosticReceipt&) = default;
};

// What completing a browser sign-in gives: the account and its Sign in with Apple user identifier.
struct AppleWebSignInResult {
    AccountSummary account;
    std::string appleUserID;

    Json toJson() const;
    static AppleWebSignInResult fromJson(const Json& json);
    friend bool operator==(const AppleWebSignInResult&, const AppleWebSignInResult&) = default;
};

// The answer of requests whose body the client does not use: any JSON document, nothing read from it.
struct Empty {
    static Empty fromJson(const Json&) { return {}; }
};

} // namespace quillmere
