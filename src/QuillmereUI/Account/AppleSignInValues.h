#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/DiagnosticError.h"

#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmere {

// The values of the native form of Sign in with Apple. This platform has no native provider, so nothing here
// talks to one: the account model fills a request and reads an authorization as plain values, which keeps
// its checks testable and ready for a provider.

enum class AppleIDScope { fullName, email };

// What the native button sends to Apple: the hash of the nonce, the state and the scopes asked for.
struct AppleIDRequest {
    std::string nonce;
    std::optional<std::string> state;
    std::vector<AppleIDScope> scopes;

    friend bool operator==(const AppleIDRequest&, const AppleIDRequest&) = default;
};

// An Apple ID credential as Apple returns it. The tokens are bytes: Apple does not promise UTF-8.
struct AppleIDCredential {
    std::string user;
    std::optional<std::string> state;
    std::optional<Bytes> identityToken;
    std::optional<Bytes> authorizationCode;
    // The person's name as the name formatter writes it; none when Apple sent no name.
    std::optional<std::string> formattedName;
};

// A successful authorization; `credential` is empty when Apple answered with a credential of another kind
// (a password, say), which the account cannot use.
struct AppleAuthorization {
    std::optional<AppleIDCredential> credential;
};

// A failed authorization, with the provider's code and its description for the user.
class AppleAuthorizationError : public std::exception, public DiagnosticError {
public:
    // The user closed Apple's sheet.
    static constexpr int canceled = 1001;

    AppleAuthorizationError(int code, std::string description)
        : code_(code), description_(std::move(description)) {}

    int code() const { return code_; }
    const char* what() const noexcept override { return description_.c_str(); }
    std::string diagnosticText() const override {
        return "AppleAuthorizationError code=" + std::to_string(code_);
    }

private:
    int code_;
    std::string description_;
};

using AppleAuthorizationResult = std::variant<AppleAuthorization, AppleAuthorizationError>;

// What Apple says of a Sign in with Apple credential.
enum class AppleCredentialState { revoked, authorized, notFound, transferred };

} // namespace quillmere
