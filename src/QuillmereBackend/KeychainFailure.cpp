/*
 * Turns a keychain status number into an exception whose user-facing message comes from a fixed
 * table, while a second text carries the bare number for diagnostics.
 */
#include "QuillmereBackend/KeychainFailure.h"

#include <array>
#include <string_view>
#include <utility>

namespace quillmere {

namespace {

// What each status a keychain backend answers means, in words a user can act on.
constexpr std::array<std::pair<KeychainStatus, std::string_view>, 7> statusTexts{{
    {keychainStatus::itemNotFound, "The specified item could not be found in the keyring."},
    {keychainStatus::duplicateItem, "The specified item already exists in the keyring."},
    {keychainStatus::notAvailable,
     "No keyring is available. Make sure the desktop keyring service is running."},
    {keychainStatus::interactionNotAllowed, "The keyring is locked and cannot ask to be unlocked now."},
    {keychainStatus::decode, "Unable to decode the provided data."},
    {keychainStatus::internalComponent, "An internal component of the keyring failed."},
    {KeychainFailure::missingEntitlement, "A required entitlement isn't present."},
}};

std::string_view textFor(KeychainStatus status) {
    for (const auto& [known, text] : statusTexts) {
        if (known == status) {
            return text;
        }
    }
    // A status outside the table still gives a usable message, because the constructor appends the
    // number to this text.
    return "unknown error";
}

} // namespace

// Builds the message once, since what() is noexcept and hands out a pointer into message_. For
// -34018 it reads "Keychain: A required entitlement isn't present. (-34018)".
KeychainFailure::KeychainFailure(KeychainStatus status)
    : status_(status),
      message_("Keychain: " + std::string(textFor(status)) + " (" + std::to_string(status) + ")") {}

std::string KeychainFailure::diagnosticText() const {
    return "Keychain OSStatus=" + std::to_string(status_);
}

} // namespace quillmere
