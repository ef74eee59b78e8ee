#pragma once

#include "QuillmereCore/DiagnosticError.h"

#include <cstdint>
#include <exception>
#include <string>

namespace quillmere {

// A failure of the credential store, identified by a keychain status code.
class KeychainError : public std::exception, public DiagnosticError {
public:
    static constexpr std::int32_t success = 0;
    static constexpr std::int32_t itemNotFound = -25300;
    static constexpr std::int32_t duplicateItem = -25299;
    static constexpr std::int32_t notAvailable = -25291;
    static constexpr std::int32_t interactionNotAllowed = -25308;
    static constexpr std::int32_t decode = -26275;

    explicit KeychainError(std::int32_t status);

    std::int32_t status() const { return status_; }

    // "Could not access the synced credential: <text> (<status>)".
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }
    // "Keychain OSStatus=<status>".
    std::string diagnosticText() const override;

    // The store's own text for a status; "Keychain access failed." for a status it does not know.
    static std::string statusText(std::int32_t status);

    friend bool operator==(const KeychainError& a, const KeychainError& b) { return a.status_ == b.status_; }

private:
    std::int32_t status_;
    std::string message_;
};

} // namespace quillmere
