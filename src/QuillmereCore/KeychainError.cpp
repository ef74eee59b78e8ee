/*
 * Turns a keychain status code into a sentence for the user and a separate, terser line for
 * diagnostics.
 */
#include "QuillmereCore/KeychainError.h"

namespace quillmere {

// The sentence is built here and stored, because what() hands out a pointer into it. Status -25300
// gives "Could not access the synced credential: The credential could not be found. (-25300)".
KeychainError::KeychainError(std::int32_t status)
    : status_(status), message_("Could not access the synced credential: " + statusText(status) + " (" +
                                std::to_string(status) + ")") {}

std::string KeychainError::diagnosticText() const {
    return "Keychain OSStatus=" + std::to_string(status_);
}

std::string KeychainError::statusText(std::int32_t status) {
    switch (status) {
    case itemNotFound:
        return "The credential could not be found.";
    case duplicateItem:
        return "The credential already exists.";
    case notAvailable:
        return "The secret service is not available.";
    case interactionNotAllowed:
        return "The secret service is locked and cannot ask to be unlocked now.";
    case decode:
        return "The saved credential could not be decoded.";
    // success has no case of its own, so 0 gets this text too.
    default:
        return "Keychain access failed.";
    }
}

} // namespace quillmere
