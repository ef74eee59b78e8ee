#pragma once

#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereCredentials/KeychainBackend.h"

#include <exception>
#include <string>

namespace quillmere {

// A keychain item operation that failed with a keychain status.
class KeychainFailure : public std::exception, public DiagnosticError {
public:
    // The data-protection keychain's answer when a build may not use it; items then go to the login keychain.
    static constexpr KeychainStatus missingEntitlement = -34018;

    explicit KeychainFailure(KeychainStatus status);

    KeychainStatus status() const { return status_; }
    // "Keychain: <text> (<status>)", the text from the keyring's table of statuses, else "unknown error".
    const char* what() const noexcept override { return message_.c_str(); }
    // "Keychain OSStatus=<status>".
    std::string diagnosticText() const override;

    friend bool operator==(const KeychainFailure& a, const KeychainFailure& b) {
        return a.status_ == b.status_;
    }

private:
    KeychainStatus status_;
    std::string message_;
};

} // namespace quillmere
